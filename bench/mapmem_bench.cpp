// What serving a big map leaves in a node's memory: a real `cuebolt --headless`
// program mirrors a composition of 8,000 cells (16 layers x 500 columns) served by
// the fake Resolume on loopback; then pages load the clip index (/ui/index) and the
// live deck (/ui/deck) as a browser does (gzip accepted), CUEBOLT_BENCH_LOADS of
// each at once (default 6), for CUEBOLT_BENCH_ROUNDS rounds (default 3). Printed:
// the node's resident memory before the first round, right after each round, and
// CUEBOLT_BENCH_SETTLE_S seconds (default 30) after the last, with the kernel's
// high-water mark, and how long the loads took.
//
//   build/bench/mapmem_bench
// CUEBOLT_BENCH_PROGRAM runs another build of the program (an older one, say).
// Not a test: it prints figures, and ends with 1 when the node did not come up or an
// answer failed. The node runs with BOLTCUE_QUIET=1 in a folder of the system's
// temporary folder, removed at the end.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "bench_files.h"
#include "fakes/fake_resolume.h"
#include "loopback.h"
#include "support/built_paths.h"

namespace {

using namespace cuebolt;
using Clock = std::chrono::steady_clock;

constexpr int kLayers = 16;
constexpr int kColumns = 500;

int envInt(const char* name, int fallback) {
  const char* e = std::getenv(name);
  return e ? std::max(0, std::atoi(e)) : fallback;
}

Json composition() {
  Json layers = Json::array();
  for (int l = 1; l <= kLayers; ++l) {
    Json clips = Json::array();
    for (int c = 1; c <= kColumns; ++c) {
      const std::string name = std::to_string(c) + "." + std::to_string(l) + " Clip";
      clips.push_back({{"path", "/show/" + name + ".mov"}, {"name", name}});
    }
    layers.push_back({{"name", "Layer " + std::to_string(l)}, {"clips", clips}});
  }
  return Json{{"layers", layers}};
}

double rssMB(pid_t pid, const char* key = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size()) / 1024.0;
  return -1;
}

struct Reply {
  int status = 0;
  std::string head, body;  // the body as sent (gzipped when the node chose so)
};

// One GET to the node on loopback as the page sends it; status 0 when it failed.
Reply get(int port, const std::string& target, bool gzip) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Cbt-UI: 1\r\n" +
                    std::string(gzip ? "Accept-Encoding: gzip, deflate\r\n" : "") + "\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(in.c_str() + 9);
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

// The body without its chunk framing, when it came in chunks.
std::string unchunked(const Reply& r) {
  std::string head = r.head;
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") == std::string::npos) return r.body;
  std::string body;
  for (size_t at = 0;;) {
    size_t eol = r.body.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(r.body.c_str() + at, nullptr, 16);
    if (n == 0) break;
    body.append(r.body, eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return body;
}

// The number of entries of a list in a plain JSON answer, or -1.
long listSize(int port, const std::string& target, const char* key) {
  Reply r = get(port, target, false);
  if (r.status != 200) return -1;
  Json j = Json::parse(unchunked(r), nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j.at(key).is_array()) return -1;
  return static_cast<long>(j.at(key).size());
}

}  // namespace

int main() {
  ::setenv("BOLTCUE_QUIET", "1", 1);  // inherited by the node: no discovery traffic
  const int loads = std::max(1, envInt("CUEBOLT_BENCH_LOADS", 6));
  const int rounds = std::max(1, envInt("CUEBOLT_BENCH_ROUNDS", 3));
  const int settleS = envInt("CUEBOLT_BENCH_SETTLE_S", 30);
  const fs::path home = fs::temp_directory_path() / ("cbt-mapmem-bench-" + newId());
  fs::create_directories(home / "media");
  int rc = 0;
  pid_t pid = -1;
  try {
    fakes::FakeResolume fake(composition());
    const int resPort = fake.start();
    const int port = bench::freeLoopbackPort();
    Json cfg;
    cfg["mediaRoot"] = (home / "media").string();
    cfg["resolumeHost"] = "127.0.0.1";
    cfg["resolumePort"] = resPort;
    writeFileAtomic(home / "config.json", cfg.dump(), 0600);
    const char* program = std::getenv("CUEBOLT_BENCH_PROGRAM");
    pid = spawnQuiet({program ? program : built::kProgram, "--headless", "--dir", home.string(), "--port",
                      std::to_string(port)},
                     true);
    const int cells = kLayers * kColumns;
    const auto until = Clock::now() + std::chrono::seconds(180);
    // The scan is watched through the guest page's small answer, so that the memory
    // before is that of a node which has served no big answer yet.
    auto scanned = [&] {
      Reply r = get(port, "/ui/guest", false);
      Json j = Json::parse(unchunked(r), nullptr, false);
      if (r.status != 200 || !j.is_object()) return false;
      for (const auto& m : j.value("machines", Json::array()))
        if (m.value("clips", 0) >= cells) return true;
      return false;
    };
    while (!scanned()) {
      if (Clock::now() > until) throw std::runtime_error("the node did not scan the 8,000 cells in 180 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double fresh = rssMB(pid);
    while (listSize(port, "/ui/deck", "cells") < cells) {
      if (Clock::now() > until) throw std::runtime_error("the node did not mirror the 8,000 cells in 180 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("answers of the map (plain): /ui/index %zu bytes, /ui/deck %zu bytes\n",
                unchunked(get(port, "/ui/index", false)).size(), unchunked(get(port, "/ui/deck", false)).size());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double before = rssMB(pid);
    std::printf("node RSS with the map scanned: %.0f MiB; after one plain load of each answer: %.0f MiB\n", fresh,
                before);
    for (int round = 1; round <= rounds; ++round) {
      std::atomic<int> failed{0};
      const auto t0 = Clock::now();
      {
        std::vector<std::jthread> pages;
        for (int i = 0; i < loads; ++i) {
          for (const char* target : {"/ui/index", "/ui/deck"}) {
            pages.emplace_back([&, target] {
              if (get(port, target, true).status != 200) ++failed;
            });
          }
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::printf("round %d: %d x (/ui/index + /ui/deck) at once in %.0f ms; RSS right after %.0f MiB%s\n", round,
                  loads, ms, rssMB(pid), failed ? " (answers failed)" : "");
      if (failed) rc = 1;
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settleS));
    std::printf("node RSS %d s after: %.0f MiB (high-water %.0f MiB, before %.0f MiB)\n", settleS, rssMB(pid),
                rssMB(pid, "VmHWM"), before);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mapmem_bench: %s\n", e.what());
    rc = 1;
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
