// Manual slot replacement: one file into one cell, by upload or by a path on this
// machine, turned into a pinned one-file job.
#include <fmt/format.h>

#include <limits>

#include "base/text.h"
#include "match/names.h"
#include "node/api/api.h"
#include "node/api/guest.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/api/slotreplace.h"
#include "node/api/uploads.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/reply.h"
#include "node/jobs/jobs.h"
#include "node/peers/reach.h"

namespace cuebolt::node {

namespace {

constexpr const char* kNoResolume = "máy này không dùng Resolume";
constexpr size_t kSlotPathBodyMax = 65536;

bool slotNodeIsThisOne(Api& n, const std::string& id) { return id.empty() || id == n.node.id(); }

// Cell numbers beyond this are no cell of any composition.
constexpr int64_t kCellMax = std::numeric_limits<int>::max();

bool cellOK(int64_t layer, int64_t clip) { return layer >= 1 && clip >= 1 && layer <= kCellMax && clip <= kCellMax; }

// A cell number of the query: a whole decimal number, 0 for anything else.
int64_t slotQueryNumber(const Request& r, const char* key) { return parseInt(r.query(key)).value_or(0); }

}  // namespace

std::string cellLabel(int64_t layer, int64_t clip) { return fmt::format("L{}·C{}", layer, clip); }

JobRequest slotRequest(const SlotAsk& ask, const std::string& selfId, const std::string& targetName) {
  const bool self = ask.node.empty() || ask.node == selfId;
  const std::string target = self ? selfId : ask.node;
  JobRequest req;
  req.paths = {ask.path};
  req.label = fmt::format("Thay tay {} → {}: {}", cellLabel(ask.layer, ask.clip), targetName,
                          match::baseName(ask.path));
  if (ask.guest) req.label = "Khách · " + req.label;
  req.targets = std::vector<std::string>{target};
  req.self = self;
  req.pin = Pin{.layer = ask.layer, .clip = ask.clip};
  req.guest = ask.guest;
  req.approved = ask.approved && !ask.guest;
  req.copy = false;
  if (!ask.link.empty() && !self) req.links[target] = ask.link;
  return req;
}

Job replaceAt(Api& n, const SlotAsk& ask) {
  const Config c = n.cfg.get();
  const bool self = ask.node.empty() || ask.node == c.nodeId;
  if (self && !c.useResolume) throw Error(kNoResolume, 409);
  const JobRequest req = slotRequest(ask, c.nodeId, n.reach.name(self ? c.nodeId : ask.node));
  return n.jobs.createJob(req);
}

std::string guestSlotCheck(Api& n, const std::string& node, int64_t layer, int64_t clip) {
  const Config c = n.cfg.get();
  const bool self = slotNodeIsThisOne(n, node);
  if (targetLocked(n, node)) return (self ? c.nodeName : n.reach.name(node)) + " đang khoá thay file";
  if (self) {
    if (!c.useResolume) return kNoResolume;
    if (c.slotLocked(static_cast<int>(layer), static_cast<int>(clip)))
      return "ô " + cellLabel(layer, clip) + " đang khoá";
  }
  return {};
}

void uSlotUpload(Api& n, ResponseWriter& w, Request& r) {
  SlotAsk ask;
  ask.layer = slotQueryNumber(r, "layer");
  ask.clip = slotQueryNumber(r, "clip");
  if (!cellOK(ask.layer, ask.clip)) return writeErr(w, 400, "thiếu vị trí layer/clip");
  ask.node = r.query("node");
  ask.guest = isGuest(r);
  ask.approved = r.query("approved") == "1";
  ask.link = r.query("link");
  // Before the body is read: a refused guest leaves nothing behind.
  if (ask.guest)
    if (std::string why = guestSlotCheck(n, ask.node, ask.layer, ask.clip); !why.empty()) return writeErr(w, 403, why);

  SavedUpload saved = saveUpload(n, w, r, slotPrefix(r));
  if (!saved.ok) return;  // answered by the upload
  ask.path = saved.path;
  OJson reply;  // ascending keys
  try {
    reply["job"] = toOJson(replaceAt(n, ask));
  } catch (const Error& e) {
    // The file stays in its batch folder until the staging clean-up takes it.
    return writeErr(w, 409, e.text());
  }
  reply["path"] = saved.path;
  writeJSON(w, 200, reply);
}

void uSlotPath(Api& n, ResponseWriter& w, Request& r) {
  SlotAsk ask;
  try {
    readJSON(r, ask, kSlotPathBodyMax);
  } catch (const Error&) {
    return writeErr(w, 400, "thiếu file hoặc vị trí");
  }
  // The job opens exactly the cleaned path (a control character is refused here).
  ask.path = outsidePath(ask.path);
  if (ask.path.empty() || !cellOK(ask.layer, ask.clip)) return writeErr(w, 400, "thiếu file hoặc vị trí");
  OJson reply;
  try {
    reply["job"] = toOJson(replaceAt(n, ask));
  } catch (const Error& e) {
    return writeErr(w, 409, e.text());
  }
  writeJSON(w, 200, reply);
}

}  // namespace cuebolt::node
