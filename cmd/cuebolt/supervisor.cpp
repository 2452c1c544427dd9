#include "supervisor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "rolefiles.h"

namespace cuebolt::app {

namespace {

constexpr uintmax_t kWorkerLogLimit = 5 * 1024 * 1024;

// The single-instance guard: a listener on 127.0.0.1 whose connections are
// accepted and closed at once, held while the supervisor lives.
class Guard {
 public:
  bool listen(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return false;
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port <= 0 || port > 65535 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 16) != 0)
      return false;
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (p[0].revents) {
          int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) ::close(c);
        }
      }
    });
    return true;
  }
  ~Guard() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

 private:
  sys::Fd fd_, stop_;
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
  log(fmt::format("supervisor start (pid {})", ::getpid()));

  std::string logs = logsDir(o_.dir);
  std::string workerLog = logs + "/worker-stderr.log";
  Duration p = std::chrono::seconds(1);
  for (;;) {
    std::error_code ec;
    fs::remove(stoppedMarker(o_.dir), ec);
    ::mkdir(logs.c_str(), 0755);
    rotateIfOver(workerLog, kWorkerLogLimit);
    sys::Fd out = sys::openAppend(workerLog, 0644);
    sys::SpawnOptions spawn{.args = o_.workerCommand,
                            .out = out ? sys::Redirect::to(out.get()) : sys::Redirect::null(),
                            .err = out ? sys::Redirect::to(out.get()) : sys::Redirect::null(),
                            .grouping = sys::Grouping::NewGroup};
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
      if (fs::exists(stoppedMarker(o_.dir), ec)) {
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
    if (code == 4) {
      log("đã có Cuebolt khác đang chạy");
      return 0;
    }
    Backoff b = nextPause(p, Clock::now() - started, o_.longRun);
    log(fmt::format("worker dừng bất thường (mã {}) — chạy lại sau {}", code, seconds(b.pause)));
    if (!(o_.pause ? o_.pause(b.pause) : waitUnlessSignal(b.pause))) return 0;
    p = b.next;
  }
}

}  // namespace cuebolt::app
