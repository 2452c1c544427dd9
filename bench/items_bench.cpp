// A worker flooded with waiting items: a real `cuebolt --headless` process receives
// 20 offers of 2,000 files each from origins that never answer (a listening socket
// of this program that never accepts). Meanwhile it must stay up and answer others:
// its threads (/proc/<pid>/status), its resident memory and the time GET
// /api/v1/ping takes are sampled for a while. Then the time a stop (SIGTERM) takes
// with all those items waiting, the time a restart takes to answer again with the
// 40,000 items resumed, and the stop after it.
// Targets: under 300 threads, under 500 MB, ping within 100 ms, each stop under 1 s.
//
// The worker runs with BOLTCUE_QUIET=1 (loopback only, no discovery) on a free port
// with its configuration and media folders in the system's temporary folder.
// CUEBOLT_BENCH_SECONDS sets how long each phase is sampled (default 10).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "node/common/records.h"

#include "loopback.h"
#include "support/built_paths.h"

namespace {

using namespace cuebolt;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kOffers = 20;
constexpr int kFiles = 2000;

int listenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  *port = ntohs(a.sin_port);
  return fd;
}


struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request on loopback with Connection: close; status 0 when it failed.
Reply call(int port, const std::string& method, const std::string& path, const std::string& headers = "",
           const std::string& body = "", int timeoutMs = 5000) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return r;
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return r;
  r.status = std::atoi(in.c_str() + 9);
  auto end = in.find("\r\n\r\n");
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in kB); -1 when gone.
long procField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

pid_t startWorker(const std::string& exe, const fs::path& dir, int port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("BOLTCUE_QUIET", "1", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string p = std::to_string(port);
    ::execl(exe.c_str(), exe.c_str(), "--headless", "--dir", dir.c_str(), "--port", p.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until the worker answers a ping; the time it took, or a negative value.
double waitUp(int port, pid_t pid) {
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    if (call(port, "GET", "/api/v1/ping").status == 200) return Ms(std::chrono::steady_clock::now() - t0).count();
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// SIGTERM, then the time until the process has ended (killed after 30 s).
double stopWorker(pid_t pid) {
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

struct Sample {
  long maxThreads = 0;
  long maxRssKB = 0;
  double maxPingMs = 0;
  double sumPingMs = 0;
  int pings = 0;
  int failedPings = 0;
};

void sample(pid_t pid, int port, std::chrono::seconds howLong, Sample& s) {
  auto until = std::chrono::steady_clock::now() + howLong;
  while (std::chrono::steady_clock::now() < until) {
    s.maxThreads = std::max(s.maxThreads, procField(pid, "Threads"));
    s.maxRssKB = std::max(s.maxRssKB, procField(pid, "VmRSS"));
    auto t0 = std::chrono::steady_clock::now();
    Reply r = call(port, "GET", "/api/v1/ping");
    double ms = Ms(std::chrono::steady_clock::now() - t0).count();
    if (r.status != 200) ++s.failedPings;
    s.maxPingMs = std::max(s.maxPingMs, ms);
    s.sumPingMs += ms;
    ++s.pings;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void report(benchmark::State& state, const std::string& prefix, const Sample& s) {
  state.counters[prefix + "threads_max"] = static_cast<double>(s.maxThreads);
  state.counters[prefix + "rss_MB_max"] = static_cast<double>(s.maxRssKB) / 1024.0;
  state.counters[prefix + "ping_ms_max"] = s.maxPingMs;
  state.counters[prefix + "ping_ms_avg"] = s.pings ? s.sumPingMs / s.pings : 0;
  state.counters[prefix + "ping_failed"] = s.failedPings;
}

void BM_SilentOrigins(benchmark::State& state) {
  const auto secs = std::chrono::seconds(std::max(1, std::atoi(std::getenv("CUEBOLT_BENCH_SECONDS") ? std::getenv("CUEBOLT_BENCH_SECONDS") : "10")));
  for (auto _ : state) {
    fs::path dir = fs::temp_directory_path() / ("cbt-items-bench-" + newId());
    fs::create_directories(dir / "media");
    {
      // Received files would land here; none ever arrives.
      std::ofstream(dir / "config.json") << "{\"mediaRoot\": \"" << (dir / "media").string() << "\"}";
    }
    int silentPort = 0;
    int silent = listenLoopback(4096, &silentPort);  // never accepts, never answers
    const int port = cuebolt::bench::freeLoopbackPort();
    pid_t pid = startWorker(built::kProgram, dir, port);
    if (waitUp(port, pid) < 0) {
      state.SkipWithError("the worker did not start");
      break;
    }
    Json me = Json::parse(call(port, "GET", "/api/v1/ping").body);
    const std::string self = me.value("id", "");

    auto t0 = std::chrono::steady_clock::now();
    int refused = 0;
    for (int o = 0; o < kOffers; ++o) {
      node::Job job;
      job.id = newId();
      job.created = 1;
      job.label = "offer " + std::to_string(o);
      job.origin = node::NodeRef{newId(), "silent " + std::to_string(o), silentPort, {"127.0.0.1"}};
      job.targets = {node::NodeRef{self, "worker", port, {}}};
      job.copy = true;
      job.folder = "bench";
      for (int i = 0; i < kFiles; ++i) {
        node::FileSpec f;
        f.idx = i;
        f.name = "clip " + std::to_string(i) + ".mov";
        f.size = 1 << 20;
        job.files.push_back(f);
      }
      std::string headers = "X-Cbt-Group: cbt\r\nX-Cbt-From: " + job.origin.id + "\r\nContent-Type: application/json\r\n";
      if (call(port, "POST", "/api/v1/job", headers, dumpJSON(toOJson(job)), 30000).status != 200) ++refused;
    }
    state.counters["offers_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["offers_refused"] = refused;

    Sample waiting;
    sample(pid, port, secs, waiting);
    report(state, "wait_", waiting);
    state.counters["stop_ms"] = stopWorker(pid);

    pid = startWorker(built::kProgram, dir, port);
    state.counters["restart_up_ms"] = waitUp(port, pid);
    Sample resumed;
    sample(pid, port, secs, resumed);
    report(state, "resumed_", resumed);
    state.counters["restart_stop_ms"] = stopWorker(pid);

    ::close(silent);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
BENCHMARK(BM_SilentOrigins)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
