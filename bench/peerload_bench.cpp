// Many large item-state pushes at once against a real `cuebolt --headless` worker:
// eight bodies of about 16 MiB each, sent together from eight connections, while
// another connection asks /api/v1/ping every 20 ms. Target: the worker stays up,
// its peak resident memory (VmHWM) stays under 500 MB, and the ping keeps answering
// within 100 ms.
//
// Each body shape runs against a fresh worker, so its VmHWM is that shape's alone:
//   states - 16 MiB of small, well-formed item states (far more than one push holds)
//   wide   - 800 states of about 20 KiB of text each (a push the node reads whole)
//   values - one state whose slot list holds millions of empty strings
// The worker runs with BOLTCUE_QUIET=1 on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"

#include "loopback.h"
#include "support/built_paths.h"

namespace {

using namespace cuebolt;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr size_t kBodyBytes = 16u << 20;


// One request on a connection of its own; the reply's status (0 when none came).
int call(int port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string out = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  for (const std::string* part : {&out, &body}) {
    size_t off = 0;
    while (off < part->size()) {
      ssize_t n = ::send(fd, part->data() + off, part->size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > 12) break;  // the status line is all that is read
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

long vmHWMkB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Worker {
  fs::path dir = fs::temp_directory_path() / ("cbt-peerload-" + newId());
  int port = cuebolt::bench::freeLoopbackPort();
  pid_t pid = -1;

  Worker() {
    fs::create_directories(dir);
    pid = ::fork();
    if (pid == 0) {
      ::setenv("BOLTCUE_QUIET", "1", 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string p = std::to_string(port);
      ::execl(built::kProgram, built::kProgram, "--headless", "--dir", dir.c_str(), "--port", p.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (call(port, "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", "") == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the worker did not answer");
  }
  ~Worker() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool alive() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  std::string group() { return Json::parse(readFile(dir / "config.json")).value("group", ""); }
};

std::string list(const std::string& element, size_t count) {
  std::string out = "[";
  out.reserve(kBodyBytes + element.size() + 2);
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + "]";
}

std::string bodyOf(int shape) {
  const std::string node = "0123456789abcdef";
  auto state = [&](const std::string& item) {
    return R"({"job":"0000000000000000","node":")" + node + R"(","idx":0,"item":)" + item + "}";
  };
  switch (shape) {
    case 0: {
      std::string s = state(R"({"phase":"done","msg":"","seq":7})");
      return list(s, kBodyBytes / (s.size() + 1));
    }
    case 1:
      return list(state(R"({"phase":"done","msg":")" + std::string(20 * 1024, 'x') + R"(","seq":7})"), 800);
    default:
      return "[" + state(R"({"phase":"done","slots":)" + list("\"\"", (kBodyBytes - 200) / 3) + "}") + "]";
  }
}

void BM_EightLargeEventBodies(benchmark::State& st) {
  const int shape = static_cast<int>(st.range(0));
  const std::string body = bodyOf(shape);
  for (auto _ : st) {
    Worker w;
    const std::string head = "POST /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "X-Cbt-Group: " + w.group() + "\r\nX-Cbt-From: 0123456789abcdef\r\n";
    std::atomic<bool> done{false};
    std::atomic<int> slowPings{0}, failedPings{0}, pings{0};
    double maxPing = 0;
    std::thread pinger([&] {
      while (!done) {
        auto t0 = Clock::now();
        int s = call(w.port, "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", "");
        double ms = Ms(Clock::now() - t0).count();
        ++pings;
        if (s != 200) ++failedPings;
        if (ms > 100) ++slowPings;
        maxPing = std::max(maxPing, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<int> statuses(8);
    std::vector<std::thread> senders;
    auto t0 = Clock::now();
    for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { statuses[i] = call(w.port, head, body); });
    for (auto& t : senders) t.join();
    double allMs = Ms(Clock::now() - t0).count();
    done = true;
    pinger.join();
    st.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    st.counters["peak_RSS_MB"] = static_cast<double>(vmHWMkB(w.pid)) / 1000.0;
    st.counters["worker_up"] = w.alive() ? 1 : 0;
    st.counters["all_answered_ms"] = allMs;
    st.counters["ping_max_ms"] = maxPing;
    st.counters["pings"] = pings.load();
    st.counters["pings_over_100ms"] = slowPings.load();
    st.counters["pings_failed"] = failedPings.load();
    int ok = 0, tooLarge = 0, busy = 0;
    for (int s : statuses) {
      ok += s == 200;
      tooLarge += s == 413;
      busy += s == 503;
    }
    st.counters["answered_200"] = ok;
    st.counters["answered_413"] = tooLarge;
    st.counters["answered_503"] = busy;
  }
}

}  // namespace

BENCHMARK(BM_EightLargeEventBodies)->ArgName("shape")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
    ->Iterations(1);
