// The waits of an agentless node for the share its files land in. Nothing is
// received while the share does not answer: the item shows why and looks again.
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/receive/receiver.h"
#include "node/shares/shares.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"

namespace cuebolt::node {

namespace {

// The share this node's route in the job names; empty without one.
std::string routeShare(const Job& job, const std::string& self, std::string* kind = nullptr) {
  auto it = job.routes.find(self);
  if (it == job.routes.end() || it->second.kind.empty()) return {};
  if (kind) *kind = it->second.kind;
  return it->second.share;
}

}  // namespace

void Receiver::waitShare(const Context& ctx, const std::string& jobId, int64_t idx) {
  const Config c = s_.cfg.get();
  if (!c.agentless) return;
  if (auto job = s_.store.jobCopy(jobId); job && !routeShare(*job, c.nodeId).empty()) {
    waitRouteShare(ctx, jobId, idx);
    return;
  }
  bool warned = false;
  for (;;) {
    std::string err;
    try {
      shareReady(s_.cfg.get(), ctx);
      return;
    } catch (const std::exception& e) {
      ctx.check();
      err = errorText(e);
    }
    if (!warned) s_.log.warnf("chờ thư mục chia sẻ: {}", err);
    warned = true;
    st_.setSelf(jobId, idx, phase(phases::kOffline, "chờ thư mục chia sẻ của máy này — " + err));
    if (!ctx.sleep(times_.shareRetry)) ctx.check();
  }
}

void Receiver::waitRouteShare(const Context& ctx, const std::string& jobId, int64_t idx) {
  for (;;) {
    auto job = s_.store.jobCopy(jobId);
    if (!job) throw Error("lần gửi đã bị xoá");
    std::string kind;
    const std::string share = routeShare(*job, ownId(), &kind);
    if (share.empty()) return;
    try {
      shareStat(share, kShareProbeLimit, ctx);
      return;
    } catch (const std::exception&) {
      ctx.check();
    }
    waitFor(jobId, idx, kind,
            "Chờ đường " + std::string(netx::kindLabel(kind)) + " — thư mục chia sẻ " + share + " không trả lời");
    pullRouteSoon(ctx, *job);
    Context pause = ctx.child();
    auto unwatch = watchRoute(jobId, idx, [pause] { pause.cancel(); });  // a new route ends the pause
    pause.sleep(times_.routeSharePause);
    unwatch();
    pause.cancel();
    ctx.check();
  }
}

}  // namespace cuebolt::node
