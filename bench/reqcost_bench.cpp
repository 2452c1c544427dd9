// What one short request costs a real node, beside nginx serving the same bytes:
// starts `cuebolt --headless` on a free loopback port (BOLTCUE_QUIET=1) and nginx
// serving a file that holds the node's own ping reply, both pinned to the same cores
// (CUEBOLT_BENCH_CPUS, default 2,3) and nginx with one worker per core, while the
// clients run on other cores (CUEBOLT_BENCH_CLIENT_CPUS, default 4,5). For each crowd
// size, rounds alternate between the two (CUEBOLT_BENCH_REPEATS, default 5, nginx
// first in odd rounds): that many keep-alive clients asking as fast as they are
// answered (each one request at a time). Printed for both as min / median / max over
// the rounds: requests per second, the server's CPU time per request (user +
// system, its worker processes included, from /proc), the median and p99 time to a
// reply, the replies that were not 200; then the node's figures over nginx's, round
// by round. Last, start-up: the time from starting each program (alternating, the
// node on its folder of before, as a restart finds it) to its first answer.
//
//   build/bench/reqcost_bench [seconds per crowd (5)] [crowd sizes (50,200,1000)]
//
// Not a test: it prints figures and ends with 0 unless a server could not be started.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fair.h"
#include "nginx.h"
#include "support/built_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a fresh connection: the whole reply (empty when none came).
std::string fetchOnce(int port, const std::string& path) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// CPU time a process used so far (all its threads), in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of a process and of its children (nginx's workers under its master).
double treeCpuSeconds(pid_t pid) {
  double total = cpuSeconds(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) total += cpuSeconds(child);
  return total;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Result {
  double rps = 0, cpuPerReqUs = 0, medianMs = 0, p99Ms = 0;
  long ok = 0, notOk = 0, reconnects = 0;
};

// `clients` keep-alive connections, each asking again as soon as it is answered,
// spread over a few threads; figures are taken over `seconds` after a warm-up.
Result load(pid_t server, int port, const std::string& path, int clients, int seconds) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int threads = 2;
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<long> ok(threads), notOk(threads), reconnects(threads);
  auto work = [&](int t) {
    struct C {
      int fd = -1;
      std::string in;
      Clock::time_point sent;
    };
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<C> cs;
    for (int i = t; i < clients; i += threads) cs.emplace_back();
    auto ask = [&](size_t i) {
      auto& c = cs[i];
      if (c.fd < 0) {
        c.fd = connectTo(port);
        if (c.fd < 0) return;
        epoll_event ev{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      }
      c.in.clear();
      c.sent = Clock::now();
      if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(c.fd);
        c.fd = -1;
      }
    };
    for (size_t i = 0; i < cs.size(); ++i) ask(i);
    epoll_event evs[256];
    char buf[16384];
    while (!stop) {
      int n = ::epoll_wait(ep, evs, 256, 100);
      for (int k = 0; k < n; ++k) {
        size_t i = evs[k].data.u64;
        auto& c = cs[i];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          ::close(c.fd);
          c.fd = -1;
          ++reconnects[t];
          ask(i);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(got));
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = c.in.find("Content-Length: ");
        size_t len = cl == std::string::npos || cl > end ? 0 : std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
        if (c.in.size() < end + 4 + len) continue;
        bool okReply = c.in.compare(0, 12, "HTTP/1.1 200") == 0;
        if (measuring) {
          lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
          ++(okReply ? ok : notOk)[t];
        }
        if (!okReply || c.in.find("Connection: close") < end) {
          ::close(c.fd);
          c.fd = -1;
          ++reconnects[t];
        }
        ask(i);
      }
    }
    for (auto& c : cs)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back(work, t);
  std::this_thread::sleep_for(1s);  // warm-up: every connection open and asking
  double cpu0 = treeCpuSeconds(server);
  auto t0 = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = treeCpuSeconds(server) - cpu0;
  stop = true;
  for (auto& th : ts) th.join();
  Result r;
  std::vector<double> all;
  for (int t = 0; t < threads; ++t) {
    r.ok += ok[t];
    r.notOk += notOk[t];
    r.reconnects += reconnects[t];
    all.insert(all.end(), lat[t].begin(), lat[t].end());
  }
  long total = r.ok + r.notOk;
  r.rps = static_cast<double>(total) / wall;
  r.cpuPerReqUs = total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0;
  r.medianMs = percentile(all, 0.5);
  r.p99Ms = percentile(all, 0.99);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using cuebolt::bench::loadNow;
  using cuebolt::bench::spread;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> crowds;
  {
    std::stringstream ss(argc > 2 ? argv[2] : "50,200,1000");
    for (std::string s; std::getline(ss, s, ',');) crowds.push_back(std::max(1, std::atoi(s.c_str())));
  }
  const int repeats =
      std::max(1, std::atoi(std::getenv("CUEBOLT_BENCH_REPEATS") ? std::getenv("CUEBOLT_BENCH_REPEATS") : "5"));
  const std::vector<int> serverCpus = cuebolt::bench::benchCpus();
  std::vector<int> clientCpus;
  {
    const char* e = std::getenv("CUEBOLT_BENCH_CLIENT_CPUS");
    std::stringstream ss(e && *e ? e : "4,5");
    for (std::string s; std::getline(ss, s, ',');) clientCpus.push_back(std::atoi(s.c_str()));
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/cuebolt-reqcost-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  int port = cuebolt::bench::freeLoopbackPort();
  // Servers start pinned to their cores (what this process starts inherits its
  // cores); the clients then move to theirs.
  const std::string serverText = cuebolt::bench::pinTo(serverCpus);
  auto startNode = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The ordinary descriptor limit of a desktop session, as the node gets it.
      rlimit lim{1024, rl.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      int out = ::open((dir / "node.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("BOLTCUE_QUIET", "1", 1);
      std::string d = (dir / "node").string(), p = std::to_string(port);
      // CUEBOLT_BENCH_PROGRAM runs another build of the program (to compare).
      const char* prog = std::getenv("CUEBOLT_BENCH_PROGRAM");
      if (!prog || !*prog) prog = built::kProgram;
      ::execl(prog, prog, "--headless", "--dir", d.c_str(), "--port", p.c_str(), nullptr);
      ::_exit(127);
    }
    return pid;
  };
  auto stopPid = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  // Until the first 200 on path, asking every millisecond; seconds taken, or -1.
  auto firstAnswer = [](int p, const std::string& path, Clock::time_point t0) {
    for (auto until = t0 + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (fetchOnce(p, path).rfind("HTTP/1.1 200", 0) == 0)
        return std::chrono::duration<double>(Clock::now() - t0).count();
    return -1.0;
  };
  pid_t node = startNode();
  std::string pingReply;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    pingReply = fetchOnce(port, "/api/v1/ping");
    if (pingReply.rfind("HTTP/1.1 200", 0) == 0) break;
  }
  auto body = pingReply.find("\r\n\r\n");
  if (pingReply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
    std::fprintf(stderr, "the node did not come up on port %d\n", port);
    stopPid(node);
    fs::remove_all(dir);
    return 1;
  }
  // nginx serves the very bytes of the node's answer.
  fs::create_directories(dir / "www");
  cuebolt::writeFileAtomic(dir / "www" / "ping.json", pingReply.substr(body + 4), 0644);
  int crowdMax = *std::max_element(crowds.begin(), crowds.end());
  const int workers = static_cast<int>(serverCpus.size());
  const std::string nginxExtra = "keepalive_requests 100000000;";
  int rc = 0;
  {
    auto nginx = std::make_unique<cuebolt::bench::Nginx>(dir / "www", dir / "nginx", crowdMax + 64, nginxExtra, workers);
    const std::string clientText = cuebolt::bench::pinTo(clientCpus);
    std::printf("servers on cores %s (nginx %d workers), clients on cores %s; ping reply %zu bytes; %d s per crowd; "
                "%d rounds; load %s\n",
                serverText.c_str(), workers, clientText.c_str(), pingReply.size() - body - 4, seconds, repeats,
                loadNow().c_str());
    for (int clients : crowds) {
      std::vector<double> nRps, xRps, nCpu, xCpu, nP99, xP99, nMed, xMed, rRps, rCpu, rP99;
      long nBad = 0, xBad = 0;
      std::string loads;
      for (int round = 0; round < repeats; ++round) {
        Result n, x;
        if (round % 2 == 0) {
          x = load(nginx->pid(), nginx->port(), "/ping.json", clients, seconds);
          n = load(node, port, "/api/v1/ping", clients, seconds);
        } else {
          n = load(node, port, "/api/v1/ping", clients, seconds);
          x = load(nginx->pid(), nginx->port(), "/ping.json", clients, seconds);
        }
        nRps.push_back(n.rps), xRps.push_back(x.rps), nCpu.push_back(n.cpuPerReqUs), xCpu.push_back(x.cpuPerReqUs);
        nP99.push_back(n.p99Ms), xP99.push_back(x.p99Ms), nMed.push_back(n.medianMs), xMed.push_back(x.medianMs);
        rRps.push_back(x.rps > 0 ? n.rps / x.rps : 0);
        rCpu.push_back(x.cpuPerReqUs > 0 ? n.cpuPerReqUs / x.cpuPerReqUs : 0);
        rP99.push_back(x.p99Ms > 0 ? n.p99Ms / x.p99Ms : 0);
        nBad += n.notOk, xBad += x.notOk;
        loads += " [" + loadNow() + "]";
      }
      std::printf("%5d clients (min / median / max of %d rounds; loads%s)\n", clients, repeats, loads.c_str());
      std::printf("  node:  req/s %s   CPU us/req %s   median ms %s   p99 ms %s   not 200: %ld\n",
                  spread(nRps, "%.0f").c_str(), spread(nCpu, "%.1f").c_str(), spread(nMed, "%.2f").c_str(),
                  spread(nP99, "%.2f").c_str(), nBad);
      std::printf("  nginx: req/s %s   CPU us/req %s   median ms %s   p99 ms %s   not 200: %ld\n",
                  spread(xRps, "%.0f").c_str(), spread(xCpu, "%.1f").c_str(), spread(xMed, "%.2f").c_str(),
                  spread(xP99, "%.2f").c_str(), xBad);
      std::printf("  node/nginx: req/s %s   CPU per request %s   p99 %s\n", spread(rRps, "%.2f").c_str(),
                  spread(rCpu, "%.2f").c_str(), spread(rP99, "%.2f").c_str());
      std::fflush(stdout);
    }
    if (::waitpid(node, nullptr, WNOHANG) != 0) {
      std::printf("node ENDED\n");
      rc = 1;
    }
    // Start-up to the first answer, alternating: the node on the folder it made
    // above (a restart), nginx afresh, both on the servers' cores.
    stopPid(node);
    node = -1;
    nginx.reset();
    cuebolt::bench::pinTo(serverCpus);
    const int startPort = cuebolt::bench::freeLoopbackPort();
    cuebolt::bench::Nginx::writeConfig(dir / "www", dir / "nginx-start", startPort, crowdMax + 64, nginxExtra, workers);
    std::vector<double> nStart, xStart, rStart;
    std::string loads;
    for (int round = 0; round < repeats; ++round) {
      double ns = -1, xs = -1;
      for (int k = 0; k < 2; ++k) {
        if ((k + round) % 2 == 0) {
          auto t0 = Clock::now();
          pid_t pid = startNode();
          ns = firstAnswer(port, "/api/v1/ping", t0);
          stopPid(pid);
        } else {
          auto t0 = Clock::now();
          pid_t pid = cuebolt::bench::Nginx::start(dir / "nginx-start");
          xs = firstAnswer(startPort, "/ping.json", t0);
          stopPid(pid);
        }
      }
      nStart.push_back(ns * 1000), xStart.push_back(xs * 1000);
      rStart.push_back(xs > 0 ? ns / xs : 0);
      loads += " [" + loadNow() + "]";
    }
    std::printf("start-up to the first answer, ms (min / median / max of %d rounds; loads%s)\n", repeats,
                loads.c_str());
    std::printf("  node %s   nginx %s   node/nginx %s\n", spread(nStart, "%.1f").c_str(),
                spread(xStart, "%.1f").c_str(), spread(rStart, "%.2f").c_str());
  }
  if (node > 0) stopPid(node);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
