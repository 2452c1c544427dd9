#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "harness/harness_os.h"

extern char** environ;

namespace cuebolt::test {

namespace os {

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Open-file-description locks: the kernel drops them when the process ends,
// however it ends.
bool lockPorts(int first, int count) {
  static const int kPortsFile = [] {
    std::string path = (fs::temp_directory_path() / "cuebolt-test-ports.lock").string();
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }();
  if (kPortsFile < 0) return true;  // without the file the port checks alone must do
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = first;
  l.l_len = count;
  return ::fcntl(kPortsFile, F_OFD_SETLK, &l) == 0;
}

int ephemeralLow() {
  int v = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> v;
  return v;
}

}  // namespace os

std::string programPath() { return os::thisProgram(); }

bool killProcess(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }
int killedCode() { return -1; }

int openForReading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
void closeFile(int fd) { ::close(fd); }

const std::string_view kLineEnd = "\n";

void setModTime(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["BOLTCUE_QUIET"] = "1";
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd, int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + args[0] + " failed");
  return pid;
}

std::optional<int> waitPid(pid_t pid, Duration timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// Wine quietly, with no offer to install its .NET or browser parts, and with file
// names in UTF-8 whatever the caller's locale (under a locale of plain ASCII Wine
// cannot make a file whose name has a letter such as "ổ").
std::map<std::string, std::string> wineEnv(const fs::path& prefix) {
  return {{"WINEPREFIX", prefix.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"LC_ALL", "C.UTF-8"}};
}

// The network namespace of the calling thread ("net:[inode]").
std::string threadNetns() {
  std::error_code ec;
  return fs::read_symlink("/proc/thread-self/ns/net", ec).string();
}

std::mutex wineMu;
// The namespace the Wine server of this process came up in; none before the
// first Windows node. Under wineMu.
std::optional<std::string> wineNetns;

// The Wine server of the prefix, if one runs: the process named so whose working
// folder is the prefix's server folder ("server-<device>-<inode>" of the prefix, in
// hexadecimal). Asking Wine's own tools would start a server when none runs.
std::optional<pid_t> wineServerPid(const fs::path& prefix) {
  struct stat st {};
  if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string comm;
    std::ifstream(e.path() / "comm") >> comm;
    if (comm.rfind("wineserver", 0) != 0) continue;
    if (fs::read_symlink(e.path() / "cwd", ec).filename() == name) return std::stoi(pid);
  }
  return std::nullopt;
}

// Whether a process is gone (a zombie counts: nobody may reap a daemon's).
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

void stopWineServer() {
  const fs::path prefix = winePrefix();
  auto pid = wineServerPid(prefix);
  if (!pid) return;
  runProgram({kWineServer, "-k"}, wineEnv(prefix), 60s);
  if (!eventually([&] { return processGone(*pid); }, 60s)) throw std::runtime_error("the Wine server did not end");
}

// A Windows node is about to start from the calling thread: the Wine server it
// joins must run in the same network namespace, since Wine's helper processes
// answer its questions about network interfaces. A server left by another test
// process (or the prefix's making) is ended first, so the one this process uses
// is always its own.
void wineServerHere() {
  std::lock_guard g(wineMu);
  std::string here = threadNetns();
  if (wineNetns == here) return;
  stopWineServer();
  wineNetns = here;
}

}  // namespace

fs::path winePrefix() {
  static const fs::path kPrefix = [] {
    if (const char* e = std::getenv("WINEPREFIX"); e && *e) return fs::path(e);
    const fs::path dir = fs::temp_directory_path() / ("cuebolt-wine-" + std::to_string(::getuid()));
    // Making a prefix takes half a minute: one test process makes it while the
    // others wait on the lock, and a mark says it was made whole.
    int fd = ::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir.string() + ".lock");
    std::error_code ec;
    if (!fs::exists(dir / "cuebolt-made", ec)) {
      auto env = wineEnv(dir);
      auto boot = runProgram({kWine, "wineboot", "-i"}, env, 300s);
      runProgram({kWineServer, "-w"}, env, 60s);  // the server wineboot started ends
      if (boot.code != 0) {
        ::close(fd);
        throw std::runtime_error("wineboot failed: " + boot.err);
      }
      writeFileAtomic(dir / "cuebolt-made", "", 0644);
    }
    ::close(fd);
    return dir;
  }();
  return kPrefix;
}


void stopWine() {
  std::lock_guard g(wineMu);
  stopWineServer();
  wineNetns.reset();
}

// Nothing beyond the process id.
struct NodeProcess::Running {};

bool NodeProcess::started() const { return pid_ > 0; }

bool NodeProcess::stopsFromPage() const { return o_.wine; }

void NodeProcess::spawn() {
  const std::string program = o_.program.empty() ? os::thisProgram() : o_.program;
  std::vector<std::string> args = {program, o_.role, "--dir", o_.dir.string()};
  auto env = o_.env;
  if (o_.wine) {
    wineServerHere();
    args = {kWine, program, o_.role, "--dir", windowsPath(o_.dir)};
    for (auto& [k, v] : wineEnv(winePrefix())) env.try_emplace(k, v);
  }
  int fd = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (o_.port) {
    args.push_back("--port");
    args.push_back(std::to_string(o_.port));
  }
  for (auto& a : o_.extraArgs) args.push_back(a);
  pid_ = spawnWith(args, buildEnv(env), fd, fd);
  ::close(fd);
}

// Under Wine a SIGTERM ends the program without a word to it; stop() asks its page
// first.
void NodeProcess::kill(int sig) { ::kill(pid_, sig); }

std::optional<int> NodeProcess::waitExit(Duration timeout) { return waitPid(pid_, timeout); }

RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     Duration timeout) {
  auto base = fs::temp_directory_path() / ("cbt-run-" + newId());
  auto outPath = base.string() + ".out", errPath = base.string() + ".err";
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawnWith(args, buildEnv(env), out, err);
  ::close(out);
  ::close(err);
  RunResult r;
  auto code = waitPid(pid, timeout);
  if (!code) {
    ::kill(pid, SIGKILL);
    waitPid(pid, 5s);
    r.code = -9;
  } else {
    r.code = *code;
  }
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

int64_t peakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace cuebolt::test

namespace cuebolt::test {
namespace {

// A node's defaults fall back on folders under HOME (the media folder that copy
// jobs land in above all), so every test process runs with a HOME of its own that
// goes away with it: tests never write into the home of whoever runs them.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

// The Wine server a test process brought up goes with it, and every Windows
// process it still holds.
class WineGoes : public ::testing::Environment {
 public:
  void TearDown() override {
    bool used = false;
    {
      std::lock_guard g(wineMu);
      used = wineNetns.has_value();
    }
    if (used) stopWine();
  }
};

[[maybe_unused]] const auto* const kWineGoes = ::testing::AddGlobalTestEnvironment(new WineGoes);

}  // namespace
}  // namespace cuebolt::test
