#include "harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/ids.h"

extern char** environ;

namespace cuebolt::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("cbt-" + newId());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int freePort() {
  net::io_context ioc;
  net::ip::tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

namespace {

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

}  // namespace

// A base port for the program whose guard port (base - 1) and the ports its worker
// may take (base .. base + 9) are all free now. They are drawn from below the
// kernel's ephemeral range: ports from that range go to every outgoing connection
// and every listener on port 0 on the machine, and a port bound to 0 always has a
// neighbour of the parity outgoing connections prefer, so beside a busy suite the
// guard port next to a port that was just free is often held (or left in TIME_WAIT)
// by another test's connection and the supervisor rightly leaves at once.
int freeBasePort() {
  int low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low < 12000) return freePort();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10001, low - 10);
  for (;;) {
    int base = pick(rng);
    bool free = true;
    for (int p = base - 1; p <= base + 9 && free; ++p) free = portFree(p);
    if (free) return base;
  }
}

Reply request(int port, const Call& c) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(c.timeout);
  beast::error_code ec;
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address(c.host), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  bhttp::request<bhttp::string_body> req;
  req.method_string(c.method);
  req.target(c.target);
  req.version(11);
  std::string host = c.hostHeader.empty() ? c.host + ":" + std::to_string(port) : c.hostHeader;
  req.set(bhttp::field::host, host);
  for (auto& [k, v] : c.headers) req.set(k, v);
  req.body() = c.body;
  if (!c.body.empty() || c.method == "POST" || c.method == "PUT") req.prepare_payload();
  req.keep_alive(false);
  bool done = false;
  ioc.restart();
  bhttp::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; done = true; });
  ioc.run();
  if (ec) throw std::runtime_error("write: " + ec.message());
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 30);
  if (c.method == "HEAD") parser.skip(true);
  stream.expires_after(c.timeout);
  ioc.restart();
  bhttp::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { ec = e; });
  ioc.run();
  if (ec) throw std::runtime_error("read: " + ec.message());
  Reply r;
  auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

RawClient::RawClient(int port, const std::string& bytes) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
  for (size_t at = 0; at < bytes.size();) {
    ssize_t k = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    at += static_cast<size_t>(k);
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Reply get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  Call c;
  c.target = target;
  c.headers = std::move(headers);
  return request(port, c);
}

Reply pagePost(int port, const std::string& target, const std::string& body) {
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.headers = {{"X-Cbt-UI", "1"}, {"Content-Type", "application/json"}};
  return request(port, c);
}

Reply peerGet(int port, const std::string& target, const std::string& group, const std::string& from) {
  return get(port, target, {{"X-Cbt-Group", group}, {"X-Cbt-From", from}});
}

bool eventually(const std::function<bool()>& pred, Duration timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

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

}  // namespace

NodeProcess::NodeProcess(Options o) : o_(std::move(o)) {
  outFile_ = fs::temp_directory_path() / ("cbt-out-" + newId());
  // A port that was free when the test chose it may have been taken by another
  // test's node since (tests run in parallel): such a node ends with code 4, and
  // the test is better served by another free port than by a failure.
  for (int attempt = 0;; ++attempt) {
    spawn();
    if (!o_.waitReady) return;
    try {
      waitRunFile();
      return;
    } catch (const std::exception&) {
      if (!(exit_ && *exit_ == 4 && o_.port && attempt < 3)) throw;
    }
    exit_.reset();
    o_.port = freePort();
  }
}

void NodeProcess::spawn() {
  int fd = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args = {CUEBOLT_PROGRAM, "--headless", "--dir", o_.dir.string()};
  if (o_.port) {
    args.push_back("--port");
    args.push_back(std::to_string(o_.port));
  }
  for (auto& a : o_.extraArgs) args.push_back(a);
  pid_ = spawnWith(args, buildEnv(o_.env), fd, fd);
  ::close(fd);
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    waitPid(pid_, 10s);
  }
  std::error_code ec;
  fs::remove(outFile_, ec);
}

int NodeProcess::waitRunFile(Duration timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    std::error_code ec;
    if (fs::exists(o_.dir / "run.json", ec)) {
      try {
        auto j = Json::parse(readFile(o_.dir / "run.json"));
        port_ = j.at("port").get<int>();
        return port_;
      } catch (...) {
      }
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      throw std::runtime_error("node exited early with " + std::to_string(*exit_) + ": " + output());
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("no run.json after timeout: " + output());
}

int NodeProcess::stop(int sig, Duration timeout) {
  if (exit_) return *exit_;
  ::kill(pid_, sig);
  return wait(timeout);
}

int NodeProcess::wait(Duration timeout) {
  if (exit_) return *exit_;
  auto r = waitPid(pid_, timeout);
  if (!r) throw std::runtime_error("node did not exit in time");
  exit_ = r;
  return *r;
}

std::string NodeProcess::output() const {
  try {
    return readFile(outFile_);
  } catch (...) {
    return {};
  }
}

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

}  // namespace
}  // namespace cuebolt::test
