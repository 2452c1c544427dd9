// What a crowd of idle and slow connections costs a real node: starts
// `cuebolt --headless` on a free loopback port (BOLTCUE_QUIET=1), holds 5,000
// connections to it (idle after connect, a header trickled a byte at a time, a body
// trickled the same way), reopening those the node closes, and meanwhile measures
// the worker's threads, descriptors and resident memory and how long a fresh
// GET /api/v1/ping takes. Then it lets go and measures again once the node settled.
//
//   build/bench/conns_bench [connections] [seconds held] [reopen: 1 (default) or 0]
//
// With "events" first it holds open pages instead: that many event streams
// (GET /ui/events, read as a page reads them), and measures the same figures while
// they are open, with how many streams were refused and how many got a message.
//
//   build/bench/conns_bench events [streams (1000)] [seconds held (20)]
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
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"
#include "support/built_paths.h"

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

// A node started for the run, in a folder of its own, with the ordinary
// descriptor limit of a desktop session (1,024, the hard limit left as it is).
struct NodeRun {
  pid_t pid = -1;
  int port = 0;
  fs::path dir;

  bool start(rlim_t hardLimit) {
    char tmpl[] = "/tmp/cuebolt-conns-XXXXXX";
    dir = ::mkdtemp(tmpl);
    port = cuebolt::bench::freeLoopbackPort();
    pid = ::fork();
    if (pid == 0) {
      rlimit node{1024, hardLimit};
      ::setrlimit(RLIMIT_NOFILE, &node);
      int out = ::open((dir / "node.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("BOLTCUE_QUIET", "1", 1);
      std::string d = dir.string(), p = std::to_string(port);
      // CUEBOLT_BENCH_PROGRAM runs another build of the program (to compare).
      const char* prog = std::getenv("CUEBOLT_BENCH_PROGRAM");
      if (!prog || !*prog) prog = built::kProgram;
      ::execl(prog, prog, "--headless", "--dir", d.c_str(), "--port", p.c_str(), nullptr);
      ::_exit(127);
    }
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      if (ping(port, 1000ms).first == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "the node did not come up on port %d\n", port);
    return false;
  }

  void stop() {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Opens `count` event streams as pages do and holds them for the time given,
// reading what comes; meanwhile pings the node and looks at its figures.
int holdPages(NodeRun& node, int count, int holdSeconds) {
  std::printf("node pid %d on port %d; %d event streams held for %d s\n", node.pid, node.port, count, holdSeconds);
  Pinger before;
  for (int i = 0; i < 50; ++i) before.once(node.port);
  printFigures("before:", figuresOf(node.pid));
  before.print("before:");

  struct Page {
    int fd = -1;
    std::string head;  // the reply up to its first line break pair
    bool answered = false, ok = false, message = false, ended = false;
  };
  std::vector<Page> pages(static_cast<size_t>(count));
  const std::string req = "GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port) + "\r\n\r\n";
  auto t0 = Clock::now();
  for (auto& p : pages) {
    p.fd = connectTo(node.port);
    if (p.fd < 0) continue;
    (void)!::send(p.fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread readers([&] {
    std::vector<pollfd> ps;
    for (auto& p : pages) ps.push_back({p.fd, POLLIN, 0});
    char buf[65536];
    while (!stop) {
      if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
      for (size_t i = 0; i < pages.size(); ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& p = pages[i];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          if (!p.answered) ++answered;
          p.answered = p.ended = true;
          ps[i].fd = -1;
          continue;
        }
        std::string_view got(buf, static_cast<size_t>(n));
        if (!p.answered) {
          p.head.append(got);
          if (p.head.find("\r\n") != std::string::npos) {
            p.answered = true;
            ++answered;
            p.ok = p.head.rfind("HTTP/1.1 200", 0) == 0;
          }
        }
        if (got.find("\"t\":\"status\"") != std::string::npos) p.message = true;
      }
    }
  });
  for (auto& p : pages)
    if (p.fd < 0) ++answered;
  while (answered < count && Clock::now() - t0 < 60s) std::this_thread::sleep_for(20ms);
  std::printf("opened %d streams in %.0f ms\n", count,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  Pinger during;
  Figures peak;
  auto holdUntil = Clock::now() + std::chrono::seconds(holdSeconds);
  while (Clock::now() < holdUntil) {
    during.once(node.port);
    Figures f = figuresOf(node.pid);
    peak.threads = std::max(peak.threads, f.threads);
    peak.fds = std::max(peak.fds, f.fds);
    peak.rssKiB = std::max(peak.rssKiB, f.rssKiB);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  readers.join();
  int ok = 0, refused = 0, messaged = 0, ended = 0;
  for (auto& p : pages) {
    ok += p.ok;
    refused += p.answered && !p.ok;
    messaged += p.ok && p.message;
    ended += p.ok && p.ended;
    if (p.fd >= 0) ::close(p.fd);
  }
  std::printf("streams: %d answered 200, %d refused, %d got a status message, %d ended while held\n", ok, refused,
              messaged, ended);
  printFigures("while held (peak):", peak);
  during.print("while held:");
  bool alive = ::waitpid(node.pid, nullptr, WNOHANG) == 0;
  std::printf("node %s\n", alive ? "still running" : "ENDED");
  return alive ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool events = argc > 1 && std::string_view(argv[1]) == "events";
  if (events) {
    --argc;
    ++argv;
  }
  const int crowd = argc > 1 ? std::atoi(argv[1]) : events ? 1000 : 5000;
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

  NodeRun node;
  if (!node.start(rl.rlim_max)) {
    node.stop();
    return 1;
  }
  if (events) {
    int rc = holdPages(node, crowd, holdSeconds);
    node.stop();
    return rc;
  }
  const pid_t pid = node.pid;
  const int port = node.port;
  auto stopNode = [&] { node.stop(); };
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
