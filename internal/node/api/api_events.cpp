// The page's picture of the system: the whole state in one reply, and the stream
// of the hub's change messages that keeps it current.
#include <memory>
#include <mutex>

#include "base/locks.h"
#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/status.h"
#include "node/api/views.h"
#include "node/common/config.h"
#include "node/common/nodetasks.h"
#include "node/common/reply.h"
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

namespace {

// One open page: its hub queue, emptied into its stream each time the hub flushed.
// No thread waits for it; the hub's task feeds it and the server writes it out.
class EventPage {
 public:
  explicit EventPage(Hub& hub) : hub_(hub) {}

  // Subscribes, then sends the stream's first line: no message can overtake it.
  void attach(const std::shared_ptr<http::Stream>& s, std::function<void()> wake, Context::Registration stop) {
    std::shared_ptr<Hub::Queue> gone;
    {
      MutexLock g(mu_);
      stream_ = s;
      q_ = hub_.subscribe(std::move(wake));
      stop_ = std::move(stop);
      s->send(std::string(kRetry));
      // Ended already (the page left at once): end() came first and found nothing.
      if (s->ended()) gone = std::move(q_);
    }
    if (gone) hub_.unsubscribe(gone);
  }

  // Messages leave in queue order: one pump at a time.
  void pump() {
    MutexLock g(mu_);
    auto s = stream_.lock();
    if (!s || !q_) return;
    while (auto m = q_->tryPop())
      if (!s->send({dataPrefix(), *m, frameEnd()})) return;  // ended: end() cleans up
    // Dropped by the hub: what it queued before went out first.
    if (q_->closed()) s->close();
  }

  void end() {
    std::shared_ptr<Hub::Queue> q;
    Context::Registration stop;
    {
      MutexLock g(mu_);
      q = std::move(q_);
      stop = std::move(stop_);
      stream_.reset();
    }
    if (q) hub_.unsubscribe(q);
  }

  static constexpr std::string_view kRetry = "retry: 1500\n\n";

 private:
  static const http::Stream::Bytes& dataPrefix() {
    static const auto kPrefix = std::make_shared<const std::string>("data: ");
    return kPrefix;
  }
  static const http::Stream::Bytes& frameEnd() {
    static const auto kEnd = std::make_shared<const std::string>("\n\n");
    return kEnd;
  }

  Hub& hub_;
  Mutex mu_;  // taken before the hub's lock
  std::weak_ptr<http::Stream> stream_ CUEBOLT_GUARDED_BY(mu_);
  std::shared_ptr<Hub::Queue> q_ CUEBOLT_GUARDED_BY(mu_);
  Context::Registration stop_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace

// Server-sent events: "retry: 1500" once, then one "data:" line per message
// (compact JSON, so one line each) and an empty line, each sent at once. A ping
// every 8 s keeps a quiet stream alive. The stream ends when the hub drops this page
// (its queue overflowed: the page reconnects and reloads its snapshot), when the
// node stops, when the page goes away or falls too far behind. The stream is the
// server's to write: this handler only sets it up and returns.
void uEvents(Api& n, ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Accel-Buffering", "no");
  auto page = std::make_shared<EventPage>(n.hub);
  auto s = w.stream({.keepAlive = kPingPeriod,
                     .keepAliveBytes = "data: {\"t\":\"ping\"}\n\n",
                     .onEnd = [page] { page->end(); }});
  if (!s) {
    for (const char* h : {"Content-Type", "Cache-Control", "X-Accel-Buffering"}) w.header().del(h);
    return writeErr(w, 500, "không hỗ trợ stream");
  }
  std::weak_ptr<http::Stream> ws = s;
  page->attach(
      s, [wp = std::weak_ptr<EventPage>(page)] {
        if (auto p = wp.lock()) p->pump();
      },
      n.tasks.ctx().onCancel([ws] {
        if (auto st = ws.lock()) st->close();
      }));
}

}  // namespace cuebolt::node
