#include "harness/harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "harness/harness_os.h"
#include "harness/rawsock.h"
#include "support/built_paths.h"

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

// Ports are handed out from below the kernel's ephemeral range, and each window
// handed out (the port, the guard port below it and the nine above it that a node
// moves on to when its port is taken) stays this process's for its life. Ports from
// the ephemeral range go to every outgoing connection and every listener on port 0
// on the machine, and a port bound to 0 always has a neighbour of the parity
// outgoing connections prefer: beside a busy suite the port next to one just free
// is often held by another test's connection. And a port that was free a moment ago
// is only free until another test process, run beside this one, picks it too: its
// node then answers on the port this test's node was given, which tells this node
// that Cuebolt runs already. So every test process reserves its windows with
// locks on the bytes of one shared file, one byte a port, which the system drops
// when the process ends, however it ends.
namespace {

constexpr int kBelow = 1;  // the guard port
constexpr int kAbove = 9;  // the ports a node moves on to

std::mutex heldMu;
std::vector<int> held;  // the windows this process holds, by base; under heldMu

// Takes the window at base unless this or another test process holds part of it.
bool reserve(int base) {
  std::lock_guard g(heldMu);
  for (int h : held)
    if (base - kBelow <= h + kAbove && h - kBelow <= base + kAbove) return false;
  if (!os::lockPorts(base - kBelow, kBelow + 1 + kAbove)) return false;
  held.push_back(base);
  return true;
}

int candidate() {
  static const int kLow = os::ephemeralLow();
  if (kLow < 12000) {  // no room below the ephemeral range: whatever is free now
    net::io_context ioc;
    net::ip::tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard g(mu);
  return std::uniform_int_distribution<int>(10001, kLow - kAbove - 1)(rng);
}

}  // namespace

int freePort() {
  for (;;) {
    int base = candidate();
    bool free = base > kBelow && base + kAbove < 65536;
    for (int p = base - kBelow; p <= base + kAbove && free; ++p) free = os::portFree(p);
    if (free && reserve(base)) return base;
  }
}

int freeBasePort() { return freePort(); }

std::string os::thisProgram() { return built::kProgram; }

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

RawClient::RawClient(int port, const std::string& bytes) : sock_(std::make_unique<RawSock>()) {
  if (!sock_->connect(port)) {
    close();
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  if (!sock_->sendAll(bytes)) throw std::runtime_error("send to port " + std::to_string(port) + " failed");
}

RawClient::~RawClient() { close(); }

void RawClient::close() { sock_.reset(); }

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

std::string windowsPath(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

fs::path linuxPath(const std::string& windows) {
  if (windows.size() < 3 || (windows[0] != 'Z' && windows[0] != 'z') || windows[1] != ':' ||
      (windows[2] != '\\' && windows[2] != '/'))
    return windows;
  std::string s = windows.substr(2);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string nativePath(std::string p) {
  for (char& ch : p)
    if (ch == '/') ch = static_cast<char>(fs::path::preferred_separator);
  return p;
}

std::string queryOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string q;
  for (const auto& [k, v] : kv) q += (q.empty() ? "?" : "&") + k + "=" + urlEncode(v);
  return q;
}


NodeProcess::NodeProcess(Options o) : o_(std::move(o)) {
  outFile_ = fs::temp_directory_path() / ("cbt-out-" + newId());
  // A port that was free when the test chose it may have been taken by another
  // test's node since (tests run in parallel): such a node ends with code 4, and
  // the test is better served by another free port than by a failure.
  for (int attempt = 0;; ++attempt) {
    spawn();
    if (!o_.waitReady) return;
    try {
      // Under Wine a node may first have to bring up Wine's own processes.
      waitRunFile(o_.wine ? 90s : 20s);
      return;
    } catch (const std::exception&) {
      if (!(exit_ && *exit_ == 4 && o_.port && attempt < 3)) {
        // No destructor runs for an object whose constructor throws: a program
        // that never got ready goes here.
        if (!exit_) {
          kill(kSigKill);
          waitExit(10s);
        }
        running_.reset();
        std::error_code ec;
        fs::remove(outFile_, ec);
        throw;
      }
    }
    exit_.reset();
    o_.port = freePort();
  }
}

NodeProcess::~NodeProcess() {
  if (started() && !exit_) {
    kill(kSigKill);
    waitExit(10s);
  }
  running_.reset();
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
    if (auto code = waitExit(Duration::zero())) {
      exit_ = *code;
      throw std::runtime_error("node exited early with " + std::to_string(*exit_) + ": " + output());
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("no run.json after timeout: " + output());
}

int NodeProcess::stop(int sig, Duration timeout) {
  if (exit_) return *exit_;
  bool asked = false;
  if (stopsFromPage() && port_ > 0 && (sig == kSigTerm || sig == kSigInt)) {
    // Stopped as its operator stops it; one that does not take the quit is ended
    // from outside.
    try {
      asked = pagePost(port_, "/ui/quit", "{}").status == 200;
    } catch (const std::exception&) {
    }
  }
  if (!asked) kill(sig);
  return wait(timeout);
}

int NodeProcess::wait(Duration timeout) {
  if (exit_) return *exit_;
  auto r = waitExit(timeout);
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

}  // namespace cuebolt::test
