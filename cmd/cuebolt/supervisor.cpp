#include "supervisor.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sockets.h"
#include "rolefiles.h"
#include "sys/lifeline.h"
#include "sys/self.h"
#include "sys/wide.h"

namespace cuebolt::app {

namespace {

constexpr uintmax_t kWorkerLogLimit = 5 * 1024 * 1024;
// The worker's code when another worker holds the configuration folder.
constexpr int kFolderHeld = 5;

// The single-instance guard: a listener on 127.0.0.1 whose connections are
// accepted and closed at once, held while the supervisor lives.
class Guard {
 public:
  bool listen(int port) {
    if (port <= 0 || port > 65535) return false;
    try {
      fd_ = sock::listenTcp("127.0.0.1", port);
    } catch (const Error&) {
      return false;
    }
    // Taken without waiting: the loop below accepts until none is left, and a
    // blocking listener would hold that loop (and the supervisor's end) in the
    // accept after the last connection.
    sock::setNonBlocking(fd_);
    thread_ = std::thread([this] {
      // Looks for its end a few times a second: the guard lives as long as the
      // supervisor, so the pause only delays the supervisor's last moment.
      while (!stop_) {
        if (!sock::waitReady(fd_, false, sock::Clock::now() + std::chrono::milliseconds(200))) continue;
        boost::asio::ip::tcp::endpoint peer;
        std::error_code ec;
        for (sock::Native c; (c = sock::acceptOne(fd_, peer, ec)) != sock::kNone;) sock::close(c);
      }
    });
    return true;
  }
  ~Guard() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    if (fd_ != sock::kNone) sock::close(fd_);
  }

 private:
  sock::Native fd_ = sock::kNone;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string seconds(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Backoff nextPause(Duration p, Duration ran, Duration longRun) {
  Duration d = ran > longRun ? Duration(std::chrono::seconds(1)) : p;
  return {d, d < std::chrono::seconds(10) ? 2 * d : d};
}

void Supervisor::signal(int) { events_.tryPush(Event{}); }

void Supervisor::log(const std::string& message) { supLog(o_.dir, message); }

sys::ExitStatus Supervisor::waitExited() {
  for (;;) {
    auto ev = events_.pop(Context::background());
    if (ev && ev->exited) return ev->status;
  }
}

bool Supervisor::waitUnlessSignal(Duration d) {
  auto until = Clock::now() + d;
  for (;;) {
    auto left = until - Clock::now();
    if (left <= Duration::zero()) return true;
    auto ev = events_.popFor(Context::background(), left);
    if (ev && !ev->exited) return false;
  }
}

Supervisor::Watch Supervisor::watchWorker(sys::Child& worker) {
  auto start = Clock::now();
  auto next = start + o_.pingEvery;
  int misses = 0;
  for (;;) {
    auto left = next - Clock::now();
    auto ev = left > Duration::zero() ? events_.popFor(Context::background(), left) : events_.tryPop();
    if (ev && ev->exited) return {ev->status.code, false};
    if (ev) {
      // Asked to stop: the worker gets the same request and a few seconds to end.
      worker.signal(SIGINT);
      auto until = Clock::now() + o_.stopWait;
      for (;;) {
        auto rest = until - Clock::now();
        if (rest <= Duration::zero()) break;
        auto e = events_.popFor(Context::background(), rest);
        if (e && e->exited) return {0, true};
      }
      worker.kill();
      waitExited();
      return {0, true};
    }
    if (Clock::now() < next) continue;
    while (next <= Clock::now()) next += o_.pingEvery;  // ticks missed during a ping are dropped
    if (Clock::now() - start < o_.pingGrace) continue;
    int port = runPort(o_.dir);
    if (port > 0 && o_.ping && o_.ping(port, o_.pingTimeout)) {
      misses = 0;
    } else if (++misses >= o_.pingMisses) {
      log("worker không phản hồi 90 s — khởi động lại");
      worker.kill();
      waitExited();
      return {99, false};
    }
  }
}

int Supervisor::run() {
  Guard guard;
  if (!guard.listen(o_.guardPort)) return 0;
  log(fmt::format("supervisor start (pid {})", sys::processId()));

  std::string logs = logsDir(o_.dir);
  std::string workerLog = logs + "/worker-stderr.log";
  Duration p = std::chrono::seconds(1);
  int held = 0;  // runs in a row that found the folder held by another worker
  for (;;) {
    std::error_code ec;
    fs::remove(sys::pathFromUtf8(stoppedMarker(o_.dir)), ec);
    makeLogsDir(o_.dir);
    rotateIfOver(workerLog, kWorkerLogLimit);
    sys::Fd out = sys::openAppend(workerLog, 0644);
    // The worker's standard input: it stops when this supervisor is gone, even
    // killed outright.
    std::optional<sys::Lifeline> lifeline;
    try {
      lifeline.emplace();
    } catch (const Error&) {
      // No pipe to be had: the worker runs without one rather than not at all.
    }
    sys::SpawnOptions spawn{.args = o_.workerCommand,
                            .in = lifeline ? sys::Redirect::to(lifeline->childEnd()) : sys::Redirect::null(),
                            .out = out ? sys::Redirect::to(out.get()) : sys::Redirect::null(),
                            .err = out ? sys::Redirect::to(out.get()) : sys::Redirect::null(),
                            .grouping = sys::Grouping::NewGroup,
                            .window = sys::Window::Hidden};
    auto started = Clock::now();
    sys::Child worker;
    try {
      worker = sys::spawn(spawn);
    } catch (const Error& e) {
      out.reset();
      log("không chạy được worker: " + e.text());
      // Signals are watched here too: a supervisor that cannot start its worker
      // must still stop when asked.
      if (!waitUnlessSignal(o_.startRetry)) return 0;
      continue;
    }
    out.reset();
    if (lifeline) lifeline->closeChildEnd();

    Watch w;
    {
      std::jthread waiter([this, &worker] {
        auto status = worker.wait();
        events_.push(Context::background(), Event{true, status});
      });
      w = watchWorker(worker);
    }
    if (w.bySignal) return 0;
    int code = w.code;
    if (code == 0) {
      if (exists(stoppedMarker(o_.dir))) {
        log("worker thoát bình thường");
        return 0;
      }
      code = 98;
    }
    if (code == 3) {
      log("khởi động lại theo yêu cầu");
      p = std::chrono::seconds(1);
      continue;
    }
    if (code == 4 || (code == kFolderHeld && ++held >= o_.heldTries)) {
      log("đã có Cuebolt khác đang chạy");
      return 0;
    }
    if (code != kFolderHeld) held = 0;
    Backoff b = nextPause(p, Clock::now() - started, o_.longRun);
    log(fmt::format("worker dừng bất thường (mã {}) — chạy lại sau {}", code, seconds(b.pause)));
    if (!(o_.pause ? o_.pause(b.pause) : waitUnlessSignal(b.pause))) return 0;
    p = b.next;
  }
}

}  // namespace cuebolt::app
