// What streaming a large media file through another node costs the two nodes: two
// real `cuebolt --headless` workers on loopback (BOLTCUE_QUIET=1), each the other's
// manual peer; a 2 GiB file in B's media folder is read whole through A's page
// route GET /ui/media?node=<B>&path=..., which streams B's reply through A. Every
// 50 ms during the transfer the resident memory (VmRSS) of both workers is sampled;
// the figures printed are the RSS before the transfer, the highest sample, the
// kernel's high-water mark (VmHWM) at the end, the bytes read, the rate and the
// processor time each worker spent on it. Neither node has a speed limit.
//
// Beside it, in each of five rounds: the same file read straight from nginx (the
// reference rate; one worker per pinned core) and from B's own page route (the
// serving side alone), in an order that alternates from round to round; the medians
// and the spread of the rates are compared, with the machine's load beside them.
// Everything runs on the same cores (CUEBOLT_BENCH_CPUS, default 2,3). And what the two nodes open over 10 s while they only
// probe each other: the TCP connections they accept (every one seen by sampling
// `ss`, TIME-WAIT included) and, through `strace -c`, the epoll, timerfd, eventfd
// and connect calls of each.
//
//   build/bench/media_bench [MiB]      (default 2048)
// CUEBOLT_BENCH_LIMIT sets both nodes' speed limit in MiB/s (default 0: none), to
// measure the paced path; CUEBOLT_BENCH_PROGRAM runs another build of the program.
// Not a test: it prints figures; it ends with 1 when the transfer fell short. The
// file and both nodes' folders are removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <map>
#include <set>
#include <sstream>

#include "base/ids.h"
#include "base/json.h"
#include "fair.h"
#include "loopback.h"
#include "nginx.h"
#include "support/built_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace cuebolt;
using Clock = std::chrono::steady_clock;

// Processor seconds a process has spent so far, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream f(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of the line (utime, stime); the text after ")" starts at field 3.
  for (int i = 3; i <= 15 && f >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;   // kept only up to keepBody bytes
  int64_t bytes = 0;  // body bytes read
};

// One request on its own connection, read to the end; the body is counted and
// only its first keepBody bytes are kept.
Answer call(int port, const std::string& method, const std::string& target, const std::string& body = "",
            size_t keepBody = 1 << 20) {
  Answer a;
  int fd = connectLoopback(port);
  if (fd < 0) return a;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Cbt-UI: 1\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  bool inBody = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (inBody) {
      a.bytes += n;
      if (a.body.size() < keepBody) a.body.append(buf.data(), std::min<size_t>(n, keepBody - a.body.size()));
      continue;
    }
    a.head.append(buf.data(), static_cast<size_t>(n));
    auto end = a.head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    inBody = true;
    std::string rest = a.head.substr(end + 4);
    a.head.resize(end);
    a.bytes += static_cast<int64_t>(rest.size());
    a.body = rest.substr(0, keepBody);
  }
  ::close(fd);
  if (a.head.rfind("HTTP/1.1 ", 0) == 0 && a.head.size() >= 12) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

struct Worker {
  fs::path dir = fs::temp_directory_path() / ("cbt-media-bench-" + newId());
  int port = bench::freeLoopbackPort();
  pid_t pid = -1;
  std::string id;

  Worker() {
    fs::create_directories(dir / "media");
    // No speed limit unless asked for: the machinery's own speed, not the default cap.
    const char* limit = std::getenv("CUEBOLT_BENCH_LIMIT");
    std::ofstream(dir / "config.json") << "{\"mediaRoot\": \"" << (dir / "media").string()
                                       << "\", \"speedLimitMBps\": " << (limit ? std::atoi(limit) : 0) << "}";
    pid = ::fork();
    if (pid == 0) {
      ::setenv("BOLTCUE_QUIET", "1", 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string p = std::to_string(port);
      const char* program = std::getenv("CUEBOLT_BENCH_PROGRAM");
      if (!program || !*program) program = built::kProgram;
      ::execl(program, program, "--headless", "--dir", dir.c_str(), "--port", p.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      auto a = call(port, "GET", "/api/v1/ping");
      if (a.status == 200) {
        id = Json::parse(a.body).value("id", "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("a worker did not answer");
  }
  ~Worker() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void writeFile(const fs::path& p, int64_t mib) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  std::ofstream out(p, std::ios::binary);
  for (int64_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A program's whole output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What the two nodes open while idle for `span`: connections each accepted, and the
// per-process counts of the system calls that make event loops and connections.
void idleCounts(const std::vector<std::pair<const char*, const Worker*>>& nodes, Clock::duration span);

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2048;
  std::printf("pinned to cores %s\n", bench::pinTo(bench::benchCpus()).c_str());
  Worker a, b;
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto r = call(from->port, "POST", "/ui/peers/add", "{\"addr\":\"127.0.0.1:" + std::to_string(to->port) + "\"}");
    if (r.status != 200) {
      std::fprintf(stderr, "peers/add: %d %s\n", r.status, r.body.c_str());
      return 2;
    }
  }
  const fs::path file = b.dir / "media" / "big.mp4";
  writeFile(file, mib);
  // On the drive before any reading is timed: its write-back is charged to no one.
  if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  const int64_t size = mib << 20;
  const std::string target = "/ui/media?node=" + b.id + "&path=" + file.string();

  // Until A knows a way to B (manual probes), the page route answers 502; one
  // byte of the file tells that the way is there.
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {
    int fd = connectLoopback(a.port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    reached = n > 12 && std::atoi(buf + 9) == 206;
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!reached) {
    std::fprintf(stderr, "A never reached B\n");
    return 2;
  }

  idleCounts({{"A", &a}, {"B", &b}}, std::chrono::seconds(10));

  // Five rounds, each reading the file from nginx serving B's media folder (the
  // reference), from B's own page route (the serving side alone) and through A, by
  // the same client, the order reversed every other round; medians and spread are
  // compared.
  bench::Nginx ng(b.dir / "media", b.dir / "nginx", 64, {}, static_cast<int>(bench::benchCpus().size()));
  const long startA = statusKB(a.pid, "VmRSS"), startB = statusKB(b.pid, "VmRSS");
  std::atomic<bool> done{false};
  long peakA = startA, peakB = startB;
  int samples = 0;
  std::thread sampler([&] {
    while (!done) {
      peakA = std::max(peakA, statusKB(a.pid, "VmRSS"));
      peakB = std::max(peakB, statusKB(b.pid, "VmRSS"));
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Rounds {
    std::vector<double> rate, cpuA, cpuB;
  } bestNginx, bestDirect, bestProxy;
  bool whole = true;
  auto timed = [&](const char* what, int port, const std::string& path, Rounds& best) {
    const double a0 = cpuSeconds(a.pid), b0 = cpuSeconds(b.pid);
    auto t0 = Clock::now();
    Answer got = call(port, "GET", path, "", 0);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(got.bytes) / secs / 1e6;
    const double ca = cpuSeconds(a.pid) - a0, cb = cpuSeconds(b.pid) - b0;
    std::printf("  %-6s %lld bytes in %.2f s (%.0f MB/s), status %d; processor A %.2f s, B %.2f s\n", what,
                static_cast<long long>(got.bytes), secs, rate, got.status, ca, cb);
    whole = whole && got.status == 200 && got.bytes == size;
    best.rate.push_back(rate);
    best.cpuA.push_back(ca);
    best.cpuB.push_back(cb);
  };
  std::printf("file: %lld MiB; nginx, B's /ui/media, and /ui/media?node=<B> through A:\n",
              static_cast<long long>(mib));
  std::vector<double> directOver, proxyOver;
  for (int round = 1; round <= 5; ++round) {
    std::printf("round %d (load %s)\n", round, bench::loadNow().c_str());
    if (round % 2) {
      timed("nginx", ng.port(), "/big.mp4", bestNginx);
      timed("direct", b.port, "/ui/media?path=" + file.string(), bestDirect);
      timed("proxy", a.port, target, bestProxy);
    } else {
      timed("proxy", a.port, target, bestProxy);
      timed("direct", b.port, "/ui/media?path=" + file.string(), bestDirect);
      timed("nginx", ng.port(), "/big.mp4", bestNginx);
    }
    directOver.push_back(bestDirect.rate.back() / bestNginx.rate.back());
    proxyOver.push_back(bestProxy.rate.back() / bestNginx.rate.back());
  }
  done = true;
  sampler.join();
  using bench::spread;
  std::printf("min / median / max of 5 rounds: nginx %s MB/s; direct %s MB/s, %s x nginx (B's processor %s s); "
              "proxy %s MB/s, %s x nginx (processor A %s s, B %s s)\n",
              spread(bestNginx.rate, "%.0f").c_str(), spread(bestDirect.rate, "%.0f").c_str(),
              spread(directOver, "%.2f").c_str(), spread(bestDirect.cpuB, "%.2f").c_str(),
              spread(bestProxy.rate, "%.0f").c_str(), spread(proxyOver, "%.2f").c_str(),
              spread(bestProxy.cpuA, "%.2f").c_str(), spread(bestProxy.cpuB, "%.2f").c_str());
  std::printf("A (proxy):  RSS start %.1f MiB, sampled peak %.1f MiB (%d samples), VmHWM %.1f MiB\n",
              startA / 1024.0, peakA / 1024.0, samples, statusKB(a.pid, "VmHWM") / 1024.0);
  std::printf("B (server): RSS start %.1f MiB, sampled peak %.1f MiB, VmHWM %.1f MiB\n", startB / 1024.0,
              peakB / 1024.0, statusKB(b.pid, "VmHWM") / 1024.0);
  std::error_code ec;
  fs::remove(file, ec);
  return whole ? 0 : 1;
}

namespace {

void idleCounts(const std::vector<std::pair<const char*, const Worker*>>& nodes, Clock::duration span) {
  std::vector<pid_t> tracers;
  std::vector<fs::path> outs;
  for (auto& [name, w] : nodes) {
    outs.push_back(w->dir / "strace.txt");
    tracers.push_back(spawnQuiet({"strace", "-f", "-c", "-o", outs.back().string(), "-e",
                                         "trace=epoll_create1,timerfd_create,eventfd2,connect", "-p",
                                         std::to_string(w->pid)},
                                        true));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
  // Connections accepted by each node: its listening port on the local side. A
  // connection closed since stays in TIME-WAIT (on one side or the other) far
  // longer than the sampling period, so none goes unseen.
  std::map<std::string, std::set<std::string>> accepted;
  // Those already there (kept, or closed within the last minute) are not counted.
  std::map<std::string, std::set<std::string>> before;
  bool first = true;
  auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto& into = first ? before : accepted;
    std::istringstream lines(capture("ss -tanH 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string state, rq, sq, local, peer;
      f >> state >> rq >> sq >> local >> peer;
      if (state == "LISTEN") continue;
      for (auto& [name, w] : nodes) {
        const std::string port = ":" + std::to_string(w->port);
        auto ends = [&](const std::string& s) { return s.size() > port.size() && s.ends_with(port); };
        // The accepting side (local = the port) or, once the accepting side closed
        // and forgot it, the client side's TIME-WAIT (peer = the port).
        std::string conn = ends(local) ? peer + ">" + local : ends(peer) ? local + ">" + peer : "";
        if (!conn.empty() && !before[name].count(conn)) into[name].insert(conn);
      }
    }
    first = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t t : tracers) ::kill(t, SIGINT);
  for (pid_t t : tracers) ::waitpid(t, nullptr, 0);
  std::printf("idle %.0f s, both nodes probing each other (new connections; all system calls of the process):\n", std::chrono::duration<double>(span).count());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const char* name = nodes[i].first;
    std::printf("  %s: %zu TCP connections accepted; system calls:\n", name, accepted[name].size());
    std::istringstream lines(capture("cat " + outs[i].string()));
    std::string line;
    while (std::getline(lines, line))
      if (line.find("epoll_create1") != std::string::npos || line.find("timerfd_create") != std::string::npos ||
          line.find("eventfd2") != std::string::npos || line.find("connect") != std::string::npos)
        std::printf("    %s\n", line.c_str());
  }
}

}  // namespace
