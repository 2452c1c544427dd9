// The page routes of jobs: creating one, driving items on any machine, deleting a
// job, and the DXV check of files picked on this machine.
#include "base/text.h"
#include "media/probe.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/cmdreq.h"
#include "node/api/guest.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/jobs/boxes.h"
#include "node/jobs/expand.h"
#include "node/jobs/jobs.h"
#include "node/state/store.h"
#include "node/peers/peerclient.h"
#include "node/receive/receiver.h"
#include "sys/wide.h"

namespace cuebolt::node {

void uJob(Api& n, ResponseWriter& w, Request& r) {
  JobRequest req;
  readJSON(r, req, 4u << 20);
  req.guest = false;  // never taken from the body
  // From here on every rule and the job itself see the same, cleaned paths.
  for (auto& p : req.paths) p = outsidePath(p);
  req.root = outsidePath(req.root);
  // One file into one forced clip slot is not a drop onto a box: no box lock.
  if (!req.pin) {
    std::string lock = boxLocked(n.cfg.get(), req.copy);
    if (!lock.empty()) return writeErr(w, 423, lock);
  }
  if (isGuest(r)) {
    std::string refusal = guestJob(n, req);
    if (!refusal.empty()) return writeErr(w, 403, refusal);
  }
  std::vector<std::string> notes;
  OJson reply;  // the job keeps its record order
  try {
    Job job = n.jobs.createJob(req, &notes);
    reply["job"] = toOJson(job);
  } catch (const Error& e) {
    if (e.status() != 409) throw;
    reply["error"] = e.text();
    reply["skipped"] = notes;
    return writeJSON(w, 409, reply);
  }
  reply["skipped"] = notes;
  writeJSON(w, 200, reply);
}

void uCmd(Api& n, ResponseWriter& w, Request& r) {
  Json body = readJSON(r, 1u << 20);
  const CmdReq c = readCmd(body);
  try {
    if (c.node.empty() || c.node == n.node.id())
      n.jobs.command(c.job, c.idx, c.action, c.arg);
    else
      n.client.peerCall(r.ctx, c.node, "POST", "/api/v1/cmd", CallBody(body), 10s);
  } catch (const Error& e) {
    return writeErr(w, 409, e.text());
  }
  writeOK(w);
}

void uJobDelete(Api& n, ResponseWriter& w, Request& r) {
  std::string id;
  Json body = readJSON(r, 4096);
  try {
    if (!body.is_object()) throw Error("sai định dạng", 400);
    field(body, "job", id);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  if (auto job = n.store.jobCopy(id)) {
    const std::string self = n.node.id();
    for (size_t i = 0; i < job->files.size(); ++i)
      if (n.receiver.isRunning(ItemKey{id, self, static_cast<int64_t>(i)}))
        return writeErr(w, 409, "job còn đang chạy — huỷ trước rồi xoá");
  }
  n.store.remove(id);
  writeOK(w);
}

void uProbe(Api& n, ResponseWriter& w, Request& r) {
  Json body = readJSON(r, 4u << 20);
  std::vector<std::string> paths;
  try {
    if (!body.is_object()) throw Error("sai định dạng", 400);
    field(body, "paths", paths);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  for (auto& p : paths) p = outsidePath(p);
  auto ex = expandPaths(paths);
  Json notDXV = Json::array();
  for (const auto& p : ex.files) {
    auto [dxv, what] = media::isDxvMov(p);
    if (!dxv) notDXV.push_back(Json{{"name", sys::utf8FromPath(sys::pathFromUtf8(p).filename())}, {"what", what}});
  }
  Json reply;
  reply["dxvOnly"] = n.cfg.get().dxvOnly;
  reply["files"] = ex.files.size();
  reply["notDXV"] = notDXV;
  writeJSON(w, 200, reply);
}

}  // namespace cuebolt::node
