// What a crowd of idle and slow connections costs a real node: starts
// `cuebolt --headless` on a free loopback port (BOLTCUE_QUIET=1), holds 5,000
// connections to it (idle after connect, a header trickled a byte at a time, a body
// trickled the same way), reopening those the node closes, and meanwhile measures
// the worker's threads, descriptors and resident memory and how long a fresh
// GET /api/v1/ping takes. Then it lets go and measures again once the node settled.
//
//   build/bench/conns_bench [connections] [seconds held] [reopen: 1 (default) or 0]
// Not a test: it prints figures and ends with 0 unless the node could not be started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The figures of a process from /proc.
struct Figures {
  int threads = -1;
  int fds = -1;
  long rssKiB = -1;
};

Figures figuresOf(pid_t pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  f.fds = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++f.fds;
  return f;
}

// One GET /api/v1/ping on a fresh connection: its status (0 when none came) and the
// time to the whole reply.
std::pair<int, double> ping(int port, std::chrono::milliseconds limit = 5000ms) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return {0, 0};
  std::string req = "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + limit - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  int status = got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
  return {status, ms};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Pinger {
  std::vector<double> ms;
  int failed = 0;
  void once(int port) {
    auto [status, t] = ping(port);
    if (status == 200)
      ms.push_back(t);
    else
      ++failed;
  }
  void print(const char* what) const {
    std::printf("%-28s ping ok %zu, failed %d, median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, ms.size(), failed,
                percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  }
};

void printFigures(const char* what, const Figures& f) {
  std::printf("%-28s threads %d, descriptors %d, RSS %.1f MiB\n", what, f.threads, f.fds, static_cast<double>(f.rssKiB) / 1024);
}

// The kinds of connection the crowd is made of, and the first bytes each sends.
enum Kind { Idle, SlowHeader, SlowBody };
const char* opening(Kind k) {
  switch (k) {
    case Idle: return "";
    case SlowHeader: return "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n";
    case SlowBody: return "POST /ui/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int crowd = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int holdSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const bool reopen = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(crowd) + 64) {
    std::fprintf(stderr, "descriptor limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur), crowd);
    return 2;
  }

  char tmpl[] = "/tmp/cuebolt-conns-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const int port = cuebolt::bench::freeLoopbackPort();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The node gets the ordinary limit of a desktop session, not ours.
    rlimit node{1024, rl.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &node);
    int out = ::open((dir / "node.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("BOLTCUE_QUIET", "1", 1);
    std::string d = dir.string(), p = std::to_string(port);
    ::execl(CUEBOLT_PROGRAM, CUEBOLT_PROGRAM, "--headless", "--dir", d.c_str(), "--port", p.c_str(), nullptr);
    ::_exit(127);
  }
  auto stopNode = [&] {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  bool up = false;
  for (auto until = Clock::now() + 30s; Clock::now() < until && !up;) {
    up = ping(port, 1000ms).first == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "the node did not come up on port %d\n", port);
    stopNode();
    return 1;
  }
  // `--headless` runs the worker in the foreground: the process is the worker.
  std::printf("node pid %d on port %d; %d connections held for %d s, %s\n", pid, port, crowd, holdSeconds,
              reopen ? "those closed by the node opened again" : "those closed by the node left closed");

  Pinger before;
  for (int i = 0; i < 50; ++i) before.once(port);
  Figures idle0 = figuresOf(pid);
  printFigures("before:", idle0);
  before.print("before:");

  // The crowd runs on a thread of its own, so opening and trickling never delay the
  // measurements.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, reopened{0};
  std::atomic<double> openMs{0};
  std::thread crowdThread([&] {
    struct Conn {
      int fd = -1;
      Kind kind = Idle;
    };
    std::vector<Conn> conns(static_cast<size_t>(crowd));
    auto open = [&](Conn& c) {
      c.fd = connectTo(port);
      if (c.fd < 0) return;
      ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
      std::string_view first = opening(c.kind);
      if (!first.empty()) (void)!::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
    };
    auto t0 = Clock::now();
    for (size_t i = 0; i < conns.size() && !stop; ++i) {
      conns[i].kind = static_cast<Kind>(i % 3);
      open(conns[i]);
      ++opened;
    }
    openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    while (!stop) {
      // One byte more of each slow header or body; a connection the node closed is
      // opened again, so the pressure stays.
      auto next = Clock::now() + 1s;
      std::vector<pollfd> ps;
      for (auto& c : conns) ps.push_back({c.fd, POLLIN | POLLRDHUP, 0});
      ::poll(ps.data(), ps.size(), 0);
      for (size_t i = 0; i < conns.size() && !stop; ++i) {
        auto& c = conns[i];
        bool gone = c.fd < 0 || (ps[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
        if (!gone && c.kind != Idle) gone = ::send(c.fd, c.kind == SlowHeader ? "X" : " ", 1, MSG_NOSIGNAL) != 1;
        if (gone && c.fd >= 0) {
          ::close(c.fd);
          c.fd = -1;
        }
        if (gone && reopen) {
          open(c);
          ++reopened;
        }
      }
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  });

  Pinger during;
  Figures peak;
  while (opened < crowd) std::this_thread::sleep_for(20ms);
  auto holdUntil = Clock::now() + std::chrono::seconds(holdSeconds);
  while (Clock::now() < holdUntil) {
    during.once(port);
    Figures f = figuresOf(pid);
    peak.threads = std::max(peak.threads, f.threads);
    peak.fds = std::max(peak.fds, f.fds);
    peak.rssKiB = std::max(peak.rssKiB, f.rssKiB);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  crowdThread.join();
  std::printf("opened %d connections in %.0f ms\n", crowd, openMs.load());
  printFigures("while held (peak):", peak);
  during.print("while held:");
  std::printf("connections the node closed and the crowd reopened: %d\n", reopened.load());

  // The node goes back to its idle figures: wait for its descriptors to settle.
  auto t0 = Clock::now();
  Figures after = figuresOf(pid);
  while (Clock::now() - t0 < 120s && (after.fds > idle0.fds + 2 || after.threads > idle0.threads + 2)) {
    std::this_thread::sleep_for(200ms);
    after = figuresOf(pid);
  }
  std::printf("settled after %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  Pinger later;
  for (int i = 0; i < 50; ++i) later.once(port);
  printFigures("after:", figuresOf(pid));
  later.print("after:");
  bool alive = ::waitpid(pid, nullptr, WNOHANG) == 0;
  std::printf("node %s\n", alive ? "still running" : "ENDED");
  stopNode();
  return alive ? 0 : 1;
}
