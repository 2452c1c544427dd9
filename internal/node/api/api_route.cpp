// The route routes: the operator's standing choice of link per machine, a route
// change asked on a page (applied at the origin, or carried to it), asked by a peer
// at the origin, pushed by the origin to the receiver, and pulled by the receiver.
#include <fmt/format.h>

#include "base/text.h"
#include "netx/kinds.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/api/status.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/jobs/routing.h"
#include "node/state/store.h"
#include "node/peers/links.h"
#include "node/peers/peerclient.h"
#include "node/peers/reach.h"
#include "node/receive/receiver.h"

namespace cuebolt::node {
namespace {

// Reads a JSON object body; nothing when it is not one.
std::optional<Json> objectBody(Request& r, size_t cap) {
  // A body that fails to read and a body that is some other JSON value both come out as nothing,
  // so callers need a single 400 branch.
  try {
    Json j = readJSON(r, cap);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The catch does not restore out, so a caller must drop it when this returns false.
template <class T>
bool decode(Request& r, size_t cap, T& out) {
  auto j = objectBody(r, cap);
  if (!j) return false;
  try {
    readJSONValue(*j, out);
  } catch (const Error&) {
    return false;
  }
  return true;
}

}  // namespace

// Keeps the choice in c.links under the machine's id. An empty kind is a valid request: it erases
// the entry, and the machine goes back to the default route.
void uLink(Api& n, ResponseWriter& w, Request& r) {
  std::string id, kind;
  auto j = objectBody(r, 4096);
  try {
    if (j) {
      field(*j, "id", id);
      field(*j, "kind", kind);
    }
  } catch (const Error&) {
    // A field of the wrong type is treated like a missing body and gets the same 400 below.
    j.reset();
  }
  if (!j || id.empty() || (!kind.empty() && !netx::isKnownKind(kind))) return writeErr(w, 400, "sai định dạng");
  std::string before;
  {
    Config c = n.cfg.get();
    auto it = c.links.find(id);
    if (it != c.links.end()) before = it->second;
  }
  try {
    n.cfg.update([&](Config& c) {
      // The map is edited as a copy and moved in at the end, so an exception during the edit
      // leaves c.links as it was.
      auto links = c.links;
      if (kind.empty())
        links.erase(id);
      else
        links[id] = kind;
      c.links = std::move(links);
    });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  // Sending the same kind twice saves twice but logs once; clearing a choice that was not there
  // logs nothing.
  if (before != kind)
    n.log.infof("gửi file tới {} qua {}", n.reach.name(id), kind.empty() ? "đường mặc định" : netx::kindLabel(kind));
  n.hub.peers();
  writeOK(w);
}

// Only the job's origin changes a route. When that is this node the change is made here, otherwise
// the whole request is passed on to the origin and its failure is reported as 502.
void uRoute(Api& n, ResponseWriter& w, Request& r) {
  RerouteReq q;
  if (!decode(r, 4096, q) || q.job.empty() || q.node.empty() || !netx::isKnownKind(q.kind))
    return writeErr(w, 400, "sai định dạng");
  auto job = n.store.jobCopy(q.job);
  if (!job) return writeErr(w, 404, "không có lần gửi này");
  const std::string self = n.node.id();
  // A guest gets past this only for a guest job that started here, so a guest's request never
  // reaches the peer call below.
  if (isGuest(r) && !(job->guest && job->origin.id == self))
    return writeErr(w, 403, "máy khách chỉ đổi đường lần gửi của máy khách");
  if (job->origin.id == self) {
    try {
      n.jobs.reroute(q.job, q.node, q.kind);
    } catch (const Error& e) {
      return writeErr(w, 409, e.text());
    }
    return writeOK(w);
  }
  try {
    // The context ends at 10 s, a little after the 8 s handed to peerCall. The body is the same
    // RerouteReq that hReroute decodes.
    Context c = r.ctx.withTimeout(10s);
    n.client.peerCall(c, job->origin.id, "POST", "/api/v1/reroute", CallBody(toOJson(q)), 8s);
  } catch (const std::exception& e) {
    return writeErr(w, 502, "không báo được máy gửi " + job->origin.name + ": " + errorText(e));
  }
  writeOK(w);
}

void hReroute(Api& n, ResponseWriter& w, Request& r) {
  RerouteReq q;
  if (!decode(r, 4096, q) || !netx::isKnownKind(q.kind)) return writeErr(w, 400, "sai định dạng");
  try {
    // Thrown instead of answered directly, so an empty job id ends in the catch below with 409,
    // the same status as a change that reroute refuses.
    if (q.job.empty()) throw Error("không có lần gửi này", 409);
    // Must stay ahead of reroute, which is not told who is asking.
    if (!fromJobMachine(n, r, q.job)) return writeErr(w, 403, "máy gửi lệnh không thuộc job này");
    n.jobs.reroute(q.job, q.node, q.kind);
  } catch (const Error& e) {
    return writeErr(w, 409, e.text());
  }
  writeOK(w);
}

void hRoute(Api& n, ResponseWriter& w, Request& r) {
  std::string job;
  Route route;
  auto j = objectBody(r, 65536);
  try {
    if (j) {
      field(*j, "job", job);
      field(*j, "route", route);
    }
  } catch (const Error&) {
    j.reset();
  }
  if (!j || job.empty() || !netx::isKnownKind(route.kind)) return writeErr(w, 400, "sai định dạng");
  // The sender's id comes from peerSender, not from a body field, and goes to setRoute together
  // with the route.
  const std::string from = peerSender(n, r, {job});
  if (from.empty()) return writeErr(w, 403, "chỉ máy gửi mới đổi được đường");
  if (!n.receiver.setRoute(job, from, route)) return writeErr(w, 404, "không có lần gửi này");
  writeOK(w);
}

void hRouteGet(Api& n, ResponseWriter& w, Request& r) {
  const std::string id = r.param("job");
  const std::string asker = peerSender(n, r, {id});
  auto job = n.store.jobCopy(id);
  // A node that holds the job without being its origin also answers 404.
  if (!job || job->origin.id != n.node.id()) return writeErr(w, 404, "không có lần gửi này");
  Route route;
  bool ok = false;
  // An asker without a route still gets 200, with ok false and an empty Route, which keeps that
  // case apart from the 404 for an unknown job.
  if (auto it = job->routes.find(asker); it != job->routes.end()) {
    ok = true;
    route = it->second;
  }
  // The receiver has not been heard at its route's address lately: offer it the
  // route over the same kind of link as the peer table sees it now.
  if (ok && !route.kind.empty() && !route.to.empty() && !n.peers.freshIP(asker, route.to)) {
    auto fresh = n.reach.route(asker, route.kind);
    bool up = false;
    for (const auto& l : n.reach.links(asker)) up = up || (l.kind == route.kind && l.up);
    // The stored route gives way only to a different one of the same kind whose link is up now; in
    // every other case the asker gets the stored route back.
    if (fresh && fresh->kind == route.kind && !(*fresh == route) && up) {
      route = *fresh;
      // Written into the job's record as well, so the next pull starts from the route handed out
      // here.
      n.store.with(id, [&](JobRec& rec) { rec.job.routes[asker] = route; });
    }
  }
  OJson reply;
  reply["ok"] = ok;
  reply["route"] = toOJson(route);
  writeJSON(w, 200, reply);
}

}  // namespace cuebolt::node
