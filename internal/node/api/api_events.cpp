// The page's picture of the system: the whole state in one reply, and the stream
// of the hub's change messages that keeps it current.
#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/status.h"
#include "node/api/views.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "node/common/supervisor.h"
#include "node/hub/hub.h"
#include "sys/autostart.h"

namespace cuebolt::node {

namespace {
constexpr size_t kStateJobs = 40;
constexpr auto kPingPeriod = 8s;
}  // namespace

void uState(Api& n, ResponseWriter& w, Request&) {
  // Keys in ascending order; each part is taken from its owner in turn.
  OJson j;
  j["autostart"] = sys::autostartEnabled();
  j["config"] = publicConfig(n.cfg.get());
  j["jobs"] = jobViewsJSON(n, kStateJobs);
  j["manual"] = manualViewsJSON(n);
  j["peers"] = peerViewsJSON(n);
  j["status"] = toOJson(selfStatus(n));
  writeJSON(w, 200, j);
}

// Server-sent events: "retry: 1500" once, then one "data:" line per message
// (compact JSON, so one line each) and an empty line, flushed at once. A ping every
// 8 s keeps a quiet stream alive. The stream ends when the hub drops this page
// (its queue overflowed: the page reconnects and reloads its snapshot), when the
// node stops, or at the first failed write (the page went away).
void uEvents(Api& n, ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Accel-Buffering", "no");
  auto q = n.hub.subscribe();
  struct Unsubscribe {
    Hub& hub;
    std::shared_ptr<Hub::Queue> q;
    ~Unsubscribe() { hub.unsubscribe(q); }
  } unsubscribe{n.hub, q};

  CancelScope scope(r.ctx);
  auto nodeStop = n.tasks.ctx().onCancel([c = scope.ctx()] { c.cancel(); });
  const Context& ctx = scope.ctx();
  auto send = [&](std::string_view frame) {
    try {
      w.write(frame);
      w.flush();
      return true;
    } catch (const Error&) {
      return false;
    }
  };
  if (!send("retry: 1500\n\n")) return;
  auto nextPing = Clock::now() + kPingPeriod;
  for (;;) {
    auto msg = q->popFor(ctx, nextPing - Clock::now());
    if (ctx.done()) return;
    if (msg) {
      if (!send("data: " + **msg + "\n\n")) return;
      continue;
    }
    auto now = Clock::now();
    if (now < nextPing) return;  // closed by the hub and drained
    if (!send("data: {\"t\":\"ping\"}\n\n")) return;
    nextPing += kPingPeriod;
    if (nextPing <= now) nextPing = now + kPingPeriod;
  }
}

}  // namespace cuebolt::node
