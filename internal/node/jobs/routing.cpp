// Route changes at the origin: the operator's reroute and its push to the receiver.
#include "node/jobs/routing.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "netx/kinds.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/peers/links.h"
#include "node/peers/peerclient.h"
#include "node/peers/reach.h"
#include "node/state/store.h"

namespace cuebolt::node {

// All checks run on a copy of the job, so a refused request leaves the stored route untouched. The
// origin itself is refused as node even when it is among the targets.
void Jobs::reroute(const std::string& jobId, const std::string& node, const std::string& kind) {
  auto job = s_.store.jobCopy(jobId);
  if (!job) throw Error("không có lần gửi này", 409);
  const std::string self = ownId();
  if (job->origin.id != self) throw Error("máy này không gửi lần này", 409);
  bool target = false;
  for (const auto& t : job->targets) target = target || t.id == node;
  if (!target || node == self) throw Error("máy đó không nhận lần gửi này", 409);
  auto links = s_.reach.links(node);
  bool has = std::any_of(links.begin(), links.end(), [&](const LinkView& l) { return l.kind == kind; });
  std::optional<Route> route;
  // A missing link of this kind and a link that gives no route end in the same 409.
  if (has) route = s_.reach.route(node, kind);
  if (!route) throw Error(fmt::format("chưa có đường {} tới {}", netx::kindLabel(kind), s_.reach.name(node)), 409);

  // Stored before the push task starts: after a failed call pushRoute compares its route with the
  // stored one and would give up if it still found the old one.
  s_.store.with(jobId, [&](JobRec& r) { r.job.routes[node] = *route; });
  try {
    s_.store.save();
  } catch (const std::exception&) {
    // the save loop writes it later
  }
  s_.hub.job(jobId);
  s_.log.infof("{}: {} nhận tiếp qua {}", quote(job->label), s_.reach.name(node), netx::kindLabel(kind));
  s_.tasks.goGuarded("route", [this, jobId, node, r = *route] { pushRoute(jobId, node, r); });
}

void Jobs::pushRoute(const std::string& job, const std::string& node, const Route& route) {
  OJson body;
  body["job"] = job;
  body["route"] = toOJson(route);
  const CallBody call(body);
  const auto deadline = Clock::now() + 120s;
  int fails = 0;
  for (;;) {
    if (ctx().done() || Clock::now() >= deadline) return;
    try {
      s_.client.peerCall(ctx(), node, "POST", "/api/v1/route", call, 5s);
      return;
    } catch (const Error&) {
    }
    // Deleted, or a newer change pushes its own route.
    auto j = s_.store.jobCopy(job);
    // After two quick changes, A then B, the task for A stops at its next failed call because the
    // store holds B, and only B's task goes on.
    if (!j || !j->routes.count(node) || !(j->routes.at(node) == route)) return;
    ++fails;
    // Pauses grow 1, 2, 3 up to 8 s and then stay at 8, until the 120 s deadline.
    if (!ctx().sleep(std::chrono::seconds(std::min(fails, 8)))) return;
  }
}

}  // namespace cuebolt::node
