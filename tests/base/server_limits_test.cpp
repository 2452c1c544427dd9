// The server's threads, descriptors and time stay bounded whatever clients do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::eventually;
using test::request;
using test::Served;

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A raw client connection that sends what it is told and reads with a time limit.
class Sock {
 public:
  // Made without connecting, so a test can hold the descriptor before filling the table.
  Sock() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Sock(int port, std::string_view bytes = {}) : Sock() {
    connect(port);
    send(bytes);
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // Connects from another loopback address: another client as the server counts them.
  bool connectFrom(const char* source, int port) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &b.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
    return connect(port);
  }
  bool connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send(std::string_view bytes) {
    if (!bytes.empty()) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // What arrives until the server closes or the time is up.
  std::string readAll(Duration limit, bool* closed = nullptr) {
    std::string out;
    auto until = Clock::now() + limit;
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

TEST(ServerLimits, IdleAndSlowConnectionsDoNotKeepANewClientWaiting) {
  // More handler threads than the quick refusals below need at once, far fewer than
  // the slow clients: a slow client that held a thread would leave none free.
  ServerOptions o{.maxConns = 64, .maxHandlers = 32};
  Served s(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/refuse") {  // answers without reading the body, as a guard does
          w.writeHeader(403);
          return;
        }
        w.write(std::to_string(r.readUpTo(1 << 20).size()));
      },
      "127.0.0.1", 0, o);
  const int fds0 = openDescriptors();
  const int threads0 = threadCount();

  std::vector<std::unique_ptr<Sock>> clients;
  const std::string bigHead = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n";
  for (int i = 0; i < 150; ++i) clients.push_back(std::make_unique<Sock>(s.port()));  // idle after connect
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Sock>(s.port(), "GET / HTTP/1.1\r\nHo"));
  for (int i = 0; i < 100; ++i)  // a small body that stops coming
    clients.push_back(std::make_unique<Sock>(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nab"));
  for (int i = 0; i < 20; ++i)  // a large body refused early, then trickled
    clients.push_back(std::make_unique<Sock>(s.port(), bigHead + std::string(100000, 'x')));
  const int nClients = static_cast<int>(clients.size());

  for (int i = 0; i < 3; ++i) {
    auto r = request(s.port(), Call{.method = "POST", .target = "/form", .body = "hello", .timeout = 5s});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5");
  }
  // The connection that waited longest made room for newcomers.
  bool closed = false;
  clients.front()->readAll(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LE(openDescriptors() - fds0 - nClients, static_cast<int>(o.maxConns) + 2);
  EXPECT_LE(threadCount() - threads0, static_cast<int>(o.maxHandlers));

  clients.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fds0; }, 20s))
      << openDescriptors() << " descriptors open, " << fds0 << " before";
}

TEST(ServerLimits, ARequestFindingEveryHandlerThreadBusyGets503AndServingGoesOn) {
  std::atomic<bool> holding{false}, release{false};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding = true;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok");
      },
      "127.0.0.1", 0, ServerOptions{.maxHandlers = 1});
  Sock held(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  auto busy = request(s.port(), Call{.target = "/x", .timeout = 5s});
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("bận"), std::string::npos) << busy.body;

  release = true;
  EXPECT_NE(held.readAll(5s).find("ok"), std::string::npos);
  // The thread is given back just after its answer went out, so a request sent at
  // once on a loaded machine may still find it busy.
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        last = request(s.port(), Call{.target = "/x", .timeout = 5s}).body;
        return last == "ok";
      },
      20s))
      << last;
}

TEST(ServerLimits, ABodyThatStopsComingEndsAfterTheIdleDeadline) {
  struct Outcome {
    std::mutex mu;
    bool done = false;
    bool timedOut = false;
  };
  auto outcome = std::make_shared<Outcome>();
  Served s(
      [outcome](ResponseWriter& w, Request& r) {
        try {
          r.readUpTo(10 << 20);
          w.write("read");
        } catch (const Error& e) {
          std::lock_guard g(outcome->mu);
          outcome->done = true;
          outcome->timedOut = e.timeout();
          throw;
        }
      },
      "127.0.0.1", 0, ServerOptions{.bodyIdleTimeout = 300ms});

  // A large body streams to the handler: its read fails.
  Sock upload(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 'x'));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(outcome->mu);
    return outcome->done;
  }, 10s));
  EXPECT_TRUE(outcome->timedOut);
  bool closed = false;
  upload.readAll(5s, &closed);
  EXPECT_TRUE(closed);

  // A small body is gathered before any handler runs: the client is told.
  Sock form(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  auto reply = form.readAll(10s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_TRUE(closed);
}

// A body that keeps coming a byte at a time, never silent for the idle time, still
// ends once it falls under the minimum rate: in a handler's read and while it is
// gathered before any handler runs.
TEST(ServerLimits, ABodyTrickledUnderTheMinimumRateEnds) {
  std::atomic<int> outcome{0};  // 1 read whole, 2 client gone on time, 3 other
  Served s(
      [&](ResponseWriter& w, Request& r) {
        try {
          r.readUpTo(10 << 20);
          outcome = 1;
        } catch (const Error& e) {
          outcome = e.is(ErrClientGone) && e.timeout() ? 2 : 3;
          throw;
        }
        w.write("read");
      },
      "127.0.0.1", 0, ServerOptions{.bodyIdleTimeout = 60s, .bodyMinRate = 1 << 20, .bodyRateGrace = 500ms});
  Sock upload(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
  Sock form(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      upload.send("x");
      form.send("x");
      std::this_thread::sleep_for(100ms);  // the sender's pace
    }
  });
  EXPECT_TRUE(eventually([&] { return outcome != 0; }, 20s));
  EXPECT_EQ(outcome.load(), 2);
  bool closed = false;
  auto reply = form.readAll(20s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  stop = true;
  trickle.join();
}

// One client holding its share of threads gets 503 for more; other clients are
// still served.
TEST(ServerLimits, OneClientCannotTakeEveryHandlerThread) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok");
      },
      "127.0.0.1", 0, ServerOptions{.maxHandlers = 4, .maxHandlersPerClient = 2, .capLoopback = true});
  std::vector<std::unique_ptr<Sock>> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<Sock>());
    ASSERT_TRUE(greedy.back()->connectFrom("127.0.0.2", s.port()));
    greedy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return holding >= 2; }));
  int refused = 0;
  for (auto& g : greedy)
    if (g->readAll(2s).rfind("HTTP/1.1 503", 0) == 0) ++refused;
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(holding.load(), 2);

  auto other = request(s.port(), Call{.target = "/x", .timeout = 5s});
  EXPECT_EQ(other.status, 200) << other.body;
  release = true;
}

// Runs in a child process: the descriptor table is filled until accept fails.
int serveThroughDescriptorExhaustion() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
  std::mutex mu;
  std::string log;
  ServerOptions o;
  o.errorLog = [&](const std::string& s) {
    std::lock_guard g(mu);
    log += s + "\n";
  };
  Served s([](ResponseWriter& w, Request&) { w.write("ok"); }, "127.0.0.1", 0, o);
  // Served once before the table fills, as a running node has been. (The sanitizer
  // build's type checks also need a descriptor the first time they meet a type.)
  if (request(s.port(), Call{.timeout = 5s}).body != "ok") return 13;

  std::vector<std::unique_ptr<Sock>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Sock>());
  std::vector<int> filler;
  for (int d; (d = ::dup(0)) >= 0;) filler.push_back(d);
  // Room for a couple of connections, none for anything a connection might need
  // besides its socket.
  for (int i = 0; i < 2 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  for (auto& c : clients) c->connect(s.port());
  bool saw = eventually(
      [&] {
        std::lock_guard g(mu);
        return log.find("Too many open files") != std::string::npos;
      },
      10s);
  for (int d : filler) ::close(d);
  if (!saw) return 11;
  bool served = eventually(
      [&] {
        try {
          return request(s.port(), Call{.timeout = 2s}).body == "ok";
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  return served ? 0 : 12;
}

TEST(ServerLimits, RunningOutOfDescriptorsOnAcceptDoesNotEndServing) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(serveThroughDescriptorExhaustion());
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << "the serving process died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 accept never failed, 12 not served afterwards, 13 not served at first";
}

}  // namespace
}  // namespace cuebolt::http
