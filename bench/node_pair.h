#pragma once
// Two node programs on loopback for the copy benchmarks: each the other's manual
// peer, a copy job of a folder from A to B timed from the request to the last item
// "saved" on B, with the processor time and memory each spent; and the settling
// between contenders. Either node may be another build of the program, or the
// Windows build run under Wine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "bench_files.h"
#include "loopback.h"
#include "support/built_paths.h"

namespace cuebolt::bench {

using Clock = std::chrono::steady_clock;
using Secs = std::chrono::duration<double>;

inline double since(Clock::time_point t0) { return Secs(Clock::now() - t0).count(); }

inline long statusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

// The processor time (user + system, seconds) a process has used so far.
inline double cpuSecs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to a loopback port as the page would send it; status 0 when
// it failed.
inline Reply call(int port, const std::string& method, const std::string& target, const std::string& body = "") {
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
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Cbt-UI: 1\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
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
  if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return r;
  r.status = std::atoi(in.c_str() + 9);
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = in.substr(end + 4);
  std::string head = in.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string body;
    for (size_t at = 0;;) {
      size_t eol = r.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(r.body.c_str() + at, nullptr, 16);
      if (n == 0) break;
      body.append(r.body, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    r.body = std::move(body);
  }
  return r;
}

// Asks a process to end and waits for it; one that takes more than 30 s is killed.
inline void stop(pid_t pid, int sig = SIGTERM) {
  ::kill(pid, sig);
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The number of files in dir (its folders included) that have their final names, by
// the folder listings alone: what the wait for a job's end looks at every 10 ms. It
// runs on the nodes' cores, and a file's size (one stat per file, 6 ms a look at
// 2,000 files) made the watching take a third of a core from the nodes it timed.
inline int64_t landedCount(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The listing's own type: no stat for a file (nor for a folder, on the usual file systems).
    if (it->is_regular_file(ec) && it->path().extension() != ".cbtpart") ++n;
  }
  return n;
}

// Regular files under dir that are complete (no partial-download suffix), and their bytes.
inline std::pair<int64_t, int64_t> landed(const fs::path& dir) {
  int64_t n = 0, bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() == ".cbtpart") continue;
    ++n;
    bytes += static_cast<int64_t>(it->file_size(ec));
  }
  return {n, bytes};
}

// The program a node runs: this build's (or CUEBOLT_BENCH_PROGRAM), or a Windows
// build under Wine.
struct Program {
  std::string path;  // "" = this build's, or CUEBOLT_BENCH_PROGRAM
  bool wine = false;
};

constexpr const char* kWine = "/usr/lib/wine/wine64";

// A path as a Windows program under Wine names it: Wine maps drive Z: to /.
inline std::string windowsPath(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return "Z:" + s;
}

// Wine's settings, inherited by the Windows nodes: quiet, no offer to install its
// .NET or browser parts, file names in UTF-8 whatever the locale, and the prefix of
// WINEPREFIX (else one of this user's in the temporary folder), made when missing.
inline bool& wineUsed() {
  static bool used = false;
  return used;
}
inline void prepareWine() {
  if (wineUsed()) return;
  wineUsed() = true;
  const char* given = std::getenv("WINEPREFIX");
  const fs::path prefix = given && *given ? fs::path(given)
                                          : fs::temp_directory_path() / ("cuebolt-wine-" + std::to_string(::getuid()));
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  if (!fs::exists(prefix / "system.reg")) runQuiet({kWine, "wineboot", "-i"});
}

// Ends the Wine server of the prefix the Windows nodes used, with every Windows
// process it still holds.
inline void endWine() {
  if (wineUsed()) runQuiet({"/usr/lib/wine/wineserver", "-k"});
}

// A node program in its own folder, with its media folder as its landing place.
struct Node {
  fs::path home;
  int port = bench::freeLoopbackPort();
  pid_t pid = -1;
  std::string id;
  Program prog;

  // A path as this node names it.
  std::string path(const fs::path& p) const { return prog.wine ? windowsPath(p) : p.string(); }

  void start(const fs::path& dir, int peerPort, Program program = {}) {
    home = dir;
    prog = std::move(program);
    fs::create_directories(home / "media");
    Json cfg;
    cfg["manualPeers"] = {"127.0.0.1:" + std::to_string(peerPort)};
    cfg["mediaRoot"] = path(home / "media");
    cfg["speedLimitMBps"] = 0;  // the machinery's own speed, not the default cap
    writeFileAtomic(home / "config.json", cfg.dump(), 0600);
    const char* other = std::getenv("CUEBOLT_BENCH_PROGRAM");
    std::string exe = !prog.path.empty() ? prog.path : other ? other : built::kProgram;
    ::setenv("BOLTCUE_QUIET", "1", 1);  // inherited by the node: no discovery traffic
    std::vector<std::string> args{exe, "--headless", "--dir", path(home), "--port", std::to_string(port)};
    if (prog.wine) {
      prepareWine();
      args.insert(args.begin(), kWine);
    }
    pid = spawnQuiet(args, true);
    // A Windows node starts Wine's own processes first when none run.
    for (int i = 0; i < (prog.wine ? 1200 : 300); ++i) {
      auto r = call(port, "GET", "/api/v1/ping");
      if (r.status == 200) {
        id = Json::parse(r.body).value("id", "");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("a node did not start");
  }
  bool sees(const std::string& peer) const {
    auto r = call(port, "GET", "/ui/state");
    Json state = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || !state.is_object()) return false;
    for (const auto& p : state.value("peers", Json::array()))
      if (p.value("id", "") == peer && p.value("online", false)) return true;
    return false;
  }
  void stopNow() {
    // Wine ends a process on SIGTERM without a word to it; Ctrl+C it hears.
    if (pid > 0) stop(pid, prog.wine ? SIGINT : SIGTERM);
    pid = -1;
  }
  ~Node() { stopNow(); }
};

struct Pair {
  Node a, b;
  explicit Pair(const fs::path& dir, const Program& pa = {}, const Program& pb = {}) {
    a.start(dir / "a", b.port, pa);
    b.start(dir / "b", a.port, pb);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (!(a.sees(b.id) && b.sees(a.id))) {
      if (Clock::now() > until) throw std::runtime_error("the nodes did not find each other");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Pair() {
    a.stopNow();
    b.stopNow();
    // CUEBOLT_BENCH_KEEP keeps both nodes' folders (logs, jobs.json) of the last run.
    std::error_code ec;
    if (!std::getenv("CUEBOLT_BENCH_KEEP")) fs::remove_all(a.home.parent_path(), ec);
  }
};

struct NodeRun {
  bool ok = false;
  std::string why;
  double secs = 0, answerMs = 0;
  double rssBeforeMB = 0, rssPeakMB = 0, hwmMB = 0, rssAfterMB = 0;
  double cpuA = 0, cpuB = 0;  // processor seconds each node spent on the job
};

// Counts B's items of the job by phase; false when the job is not in B's view yet.
inline bool phasesOnB(const Node& b, const std::string& job, int64_t* saved, int64_t* failed, std::string* msg) {
  auto r = call(b.port, "GET", "/ui/state");
  Json state = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !state.is_object()) return false;
  for (const auto& v : state.value("jobs", Json::array())) {
    if (v.value("job", Json::object()).value("id", "") != job) continue;
    *saved = *failed = 0;
    const Json states = v.value("states", Json::object());
    if (!states.contains(b.id)) return true;
    for (const auto& it : states.at(b.id)) {
      std::string ph = it.value("phase", "");
      if (ph == "saved") ++*saved;
      if (ph == "error") {
        ++*failed;
        *msg = it.value("msg", "");
      }
    }
    return true;
  }
  return false;
}

inline NodeRun runNode(const fs::path& work, const fs::path& folder, int64_t files, int64_t bytes,
                       const std::function<void()>& settle, const Program& pa = {}, const Program& pb = {}) {
  NodeRun out;
  Pair p(work, pa, pb);
  settle();  // the nodes' start wrote their folders
  out.rssBeforeMB = statusKB(p.b.pid, "VmRSS") / 1024.0;
  const double cpuA0 = cpuSecs(p.a.pid), cpuB0 = cpuSecs(p.b.pid);
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, statusKB(p.b.pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, sampler};
  Json req;
  req["paths"] = {p.a.path(folder)};
  req["copy"] = true;
  req["self"] = false;
  req["targets"] = {p.b.id};
  const auto t0 = Clock::now();
  auto r = call(p.a.port, "POST", "/ui/job", req.dump());
  out.answerMs = since(t0) * 1000;
  std::string job;
  if (r.status == 200) job = Json::parse(r.body, nullptr, false).value("job", Json::object()).value("id", "");
  if (job.empty()) {
    out.why = "job refused: " + std::to_string(r.status) + " " + r.body.substr(0, 300);
  } else {
    // Watching B's folder costs B nothing; its item list is read only once every
    // file is there.
    const fs::path media = p.b.home / "media";
    // Generous: on a busy machine a slow run is a figure too, not a failure.
    const auto giveUp = t0 + std::chrono::seconds(120 + bytes / 2'000'000);
    while (landedCount(media) < files && Clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int64_t saved = 0, failed = 0;
    for (;;) {
      if (phasesOnB(p.b, job, &saved, &failed, &out.why) && saved + failed == files) break;
      if (Clock::now() > giveUp) {
        out.why = "no end in sight: " + std::to_string(saved) + " saved of " + std::to_string(files);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.secs = since(t0);
    out.cpuA = cpuSecs(p.a.pid) - cpuA0;
    out.cpuB = cpuSecs(p.b.pid) - cpuB0;
    auto [n, got] = landed(media);
    out.ok = saved == files && n == files && got == bytes;
    if (out.ok) out.why.clear();
    else if (out.why.empty()) out.why = std::to_string(n) + " files, " + std::to_string(got) + " bytes landed";
  }
  done = true;
  sampler.join();
  out.rssPeakMB = peak / 1024.0;
  out.hwmMB = statusKB(p.b.pid, "VmHWM") / 1024.0;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.rssAfterMB = statusKB(p.b.pid, "VmRSS") / 1024.0;
  return out;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
inline double minOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

inline std::string figure(const std::vector<double>& v, const char* fmt) {
  char buf[64];
  std::string a = (std::snprintf(buf, sizeof buf, fmt, minOf(v)), buf);
  std::string b = (std::snprintf(buf, sizeof buf, fmt, median(v)), buf);
  return a + " / " + b;
}

// The file system under dir settles: what is dirty goes to the drive, so the next
// contender is not charged with another's write-back, and the machine gets a pause.
inline void settle(const fs::path& dir, std::chrono::milliseconds pause) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(pause);
}

inline void writeSized(const fs::path& p, int64_t size, std::mt19937_64& rng) {
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t k = 0; k + 8 <= data.size(); k += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + k, &v, 8);
  }
  writeFileAtomic(p, data, 0644);
}

}  // namespace cuebolt::bench
