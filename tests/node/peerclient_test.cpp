// Calls to other nodes against real HTTP servers on loopback addresses.
#include "node/peers/peerclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "harness/harness.h"
#include "harness/served.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "node/peers/peers.h"

namespace {
// Event loops (epoll instances) made by the calling thread, counted at the system
// call: a peer call must not make one of its own each time.
thread_local int epollsMade = 0;
}  // namespace

// Stands in for the C library's function of that name, so it keeps that name.
extern "C" int epoll_create1(int flags) {  // NOLINT(readability-identifier-naming)
  using Fn = int (*)(int);
  static const Fn kReal = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "epoll_create1"));
  ++epollsMade;
  return kReal(flags);
}

namespace cuebolt::node {
namespace {

using test::Served;

// A peer on a loopback port that answers each request as a script says, given the
// connection's number (from 1, in the order accepted) and the request's number on it
// (from 1). The script writes on the socket itself; returning false ends the
// connection (closed unless the script did). Request bodies are not read.
class ScriptedPeer {
 public:
  using Script = std::function<bool(int fd, int conn, int req, const std::string& head)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("scripted peer: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 1;; ++n) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard g(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        accepted_ = n;
        conns_.push_back(c);
        threads_.emplace_back([this, c, n] { serve(c, n); });
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);  // wakes a connection's reader
    }
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int accepted() const {
    std::lock_guard g(mu_);
    return accepted_;
  }

  // Sends an answer with a body of its own length.
  static void answer(int fd, const std::string& body, int status = 200) {
    sendRaw(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static void sendRaw(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The request's target ("GET /x HTTP/1.1" gives "/x").
  static std::string target(const std::string& head) {
    auto sp = head.find(' ');
    return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  }

 private:
  void serve(int c, int conn) {
    std::string in;
    char buf[4096];
    for (int req = 1;; ++req) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return drop(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      if (!script_(c, conn, req, head)) return drop(c);
    }
  }
  // Closes a connection (a reset when the script set a zero linger time).
  void drop(int c) {
    std::lock_guard g(mu_);
    conns_.remove(c);
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::list<int> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// Each request answered with its own target as a JSON string, on a kept connection.
bool echoTarget(int fd, int, int, const std::string& head) {
  ScriptedPeer::answer(fd, "\"" + ScriptedPeer::target(head) + "\"");
  return true;
}

class PeerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->update([](Config& c) { c.group = "Crew 7"; });
  }

  // The peer "p1" known at the given addresses, the first one heard most recently.
  void know(const std::vector<std::string>& addrs, int port) {
    netx::Announce a;
    a.id = "p1";
    a.port = port;
    for (size_t i = addrs.size(); i-- > 0;) {
      ++now;
      peers.seen(a, addrs[i], {}, false);
    }
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> cfg = loadConfig(dir.path());
  int64_t now = 1'700'000'000'000;
  Peers peers{{}, [this] { return now; }};
  PeerClient client{*cfg, peers};
};

// Counts the requests an address received.
struct Counter {
  std::atomic<int> hits{0};
  http::Handler reply(int status, std::string body) {
    return [this, status, body](http::ResponseWriter& w, http::Request&) {
      ++hits;
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      w.write(body);
    };
  }
};

TEST_F(PeerClientTest, CallsCarryGroupAndIdAndErrorRepliesComeBackWithTheirStatus) {
  std::mutex mu;
  http::Headers seen;
  std::string seenBody;
  int status = 200;
  std::string body;
  Served s([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard g(mu);
    seen = r.headers;
    seenBody = r.readUpTo(1 << 20);
    w.writeHeader(status);
    w.write(body);
  });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());

  auto answer = [&](int st, std::string b) {
    std::lock_guard g(mu);
    status = st;
    body = std::move(b);
  };
  Json got;
  answer(200, R"({"b":[1,2]})");
  client.callBase(Context::background(), base, "", 5s, "POST", "/api/v1/x", Json{{"a", 1}}, decodeInto(got));
  EXPECT_EQ(got, Json::parse(R"({"b":[1,2]})"));
  EXPECT_EQ(seen.get("X-Cbt-Group"), "Crew 7");
  EXPECT_EQ(seen.get("X-Cbt-From"), cfg->get().nodeId);
  EXPECT_EQ(seen.get("Content-Type"), "application/json");
  EXPECT_EQ(seenBody, R"({"a":1})");
  client.callBase(Context::background(), base, "", 5s, "GET", "/api/v1/x");
  EXPECT_FALSE(seen.has("Content-Type"));

  struct Case {
    int status;
    std::string body;
    bool decode;
    std::string err;  // "" = success
    bool peerReply;
  } cases[] = {
      {409, R"({"error":"không có lần gửi này"})", false, "không có lần gửi này", true},
      {500, "", false, "HTTP 500", true},
      {500, "<html>oops</html>", false, "HTTP 500", true},
      {404, R"({"error":5})", false, "HTTP 404", true},
      {201, "", false, "", false},        // nothing expected, nothing read
      {200, "", true, "máy kia trả lời sai định dạng", false},  // a reply was expected
      {200, R"({"b":"PEER-BYTES)", true, "máy kia trả lời sai định dạng", false},
  };
  for (auto& c : cases) {
    answer(c.status, c.body);
    Json out;
    try {
      client.callBase(Context::background(), base, "", 5s, "GET", "/x", {}, c.decode ? decodeInto(out) : ReplyDecoder{});
      EXPECT_EQ(c.err, "") << c.status << " " << c.body;
    } catch (const Error& e) {
      EXPECT_NE(e.text().find(c.err), std::string::npos) << e.text();
      EXPECT_EQ(e.text().find("PEER-BYTES"), std::string::npos) << "the peer's bytes are not echoed: " << e.text();
      EXPECT_FALSE(c.err.empty()) << e.text();
      EXPECT_EQ(e.is(ErrPeerReply), c.peerReply) << e.text();
      if (c.peerReply) {
        EXPECT_EQ(e.status(), c.status);
      }
    }
  }
}

TEST_F(PeerClientTest, PeerCallStopsAtTheFirstErrorReply) {
  int port = test::freePort();
  Counter c13, c14, c15;
  // .11 and .12 refuse the connection; .13 answers with a refusal of its own.
  Served s13(c13.reply(409, R"({"error":"không có lần gửi này"})"), "127.0.0.13", port);
  Served s14(c14.reply(200, "{}"), "127.0.0.14", port);
  Served s15(c15.reply(200, "{}"), "127.0.0.15", port);
  know({"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15"}, port);
  try {
    client.peerCall(Context::background(), "p1", "GET", "/api/v1/state/j", {}, 5s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrPeerReply));
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.text(), "không có lần gửi này");
  }
  EXPECT_EQ(c13.hits, 1);
  EXPECT_EQ(c14.hits + c15.hits, 0);

  // The first way that answers well ends the call.
  know({"127.0.0.11", "127.0.0.14", "127.0.0.13"}, port);
  client.peerCall(Context::background(), "p1", "GET", "/x", {}, 5s);
  EXPECT_EQ(c14.hits, 1);
  EXPECT_EQ(c13.hits, 1);
}

TEST_F(PeerClientTest, PeerCallTriesAtMostThreeWaysEachWithTheFullTimeout) {
  int port = test::freePort();
  // Listening sockets that nobody serves: connections open, no reply ever comes.
  auto l1 = http::Listener::listen("127.0.0.21", port);
  auto l2 = http::Listener::listen("127.0.0.22", port);
  auto l3 = http::Listener::listen("127.0.0.23", port);
  Counter c4;
  Served s4(c4.reply(200, "{}"), "127.0.0.24", port);
  know({"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"}, port);
  auto start = Clock::now();
  try {
    client.peerCall(Context::background(), "p1", "GET", "/x", {}, 300ms);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.timeout()) << e.text();
    EXPECT_EQ(shortErr(e), "hết thời gian chờ");
  }
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(c4.hits, 0);

  try {
    client.peerCall(Context::background(), "0123456789abcdef", "GET", "/x", {}, 1s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "không biết địa chỉ máy Máy 012345");
  }
}

TEST_F(PeerClientTest, RepliesAreReadUpTo64MiB) {
  Served s([](http::ResponseWriter& w, http::Request&) {
    std::string chunk(1 << 20, ' ');
    w.write("[");
    for (int i = 0; i < 65; ++i) w.write(chunk);
    w.write("]");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  Json out;
  EXPECT_THROW(client.callBase(Context::background(), base, "", 30s, "GET", "/big", {}, decodeInto(out)), Error);
  client.callBase(Context::background(), base, "", 30s, "GET", "/big");  // nothing to decode: fine
}

TEST_F(PeerClientTest, ConnectionsAreReusedBoundAndReplacedAfterAPeerRestart) {
  int port = test::freePort();
  std::mutex mu;
  std::vector<std::string> from;
  auto handler = [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard g(mu);
    from.push_back(r.remoteAddr);
    writeOK(w);
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    Served s(handler, "127.0.0.1", port);
    client.callBase(Context::background(), base, "", 5s, "GET", "/a");
    client.callBase(Context::background(), base, "", 5s, "GET", "/b");
    client.callBase(Context::background(), base, "127.0.0.2", 5s, "GET", "/c");
    EXPECT_EQ(client.transport("").idleCount(), 1u);
  }
  ASSERT_EQ(from.size(), 3u);
  EXPECT_EQ(from[0], from[1]);  // one connection for both
  EXPECT_EQ(from[2].rfind("127.0.0.2:", 0), 0u) << from[2];
  // The peer went away and came back: its old connection is not used again.
  Served again(handler, "127.0.0.1", port);
  client.callBase(Context::background(), base, "", 5s, "GET", "/d");
  ASSERT_EQ(from.size(), 4u);
  EXPECT_NE(from[3], from[0]);
}

TEST_F(PeerClientTest, SequentialCallsShareOneConnectionAndOneEventLoop) {
  ScriptedPeer peer(echoTarget);
  know({"127.0.0.1"}, peer.port());
  const int loopsBefore = epollsMade;
  for (int i = 0; i < 8; ++i) {
    std::string got;
    const std::string path = "/api/v1/call/" + std::to_string(i);
    client.peerCall(Context::background(), "p1", "GET", path, {}, 5s, decodeInto(got));
    EXPECT_EQ(got, path);
  }
  EXPECT_EQ(peer.accepted(), 1);
  // This thread's loop may be made by the first of them, never once per call.
  EXPECT_LE(epollsMade - loopsBefore, 1);
}

TEST_F(PeerClientTest, AConnectionWhoseAnswerWasNotReadToItsEndCarriesNoOtherCall) {
  const std::string stale = "HTTP/1.1 200 X\r\nContent-Length: 7\r\n\r\n\"stale\"";
  struct Case {
    const char* name;
    // How the first connection answers its first request; later requests on it get
    // the stale answer, so a call that reused it would read that.
    std::function<void(int fd)> first;
    Duration timeout = 5s;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const Case cases[] = {
      {"an interim answer, the real one still to come",
       [&](int fd) { ScriptedPeer::sendRaw(fd, "HTTP/1.1 100 Continue\r\n\r\n"); }},
      {"a body past the caller's limit", [&](int fd) { ScriptedPeer::answer(fd, std::string(4096, ' ')); }},
      {"bytes sent after the answer", [&](int fd) { ScriptedPeer::sendRaw(fd, "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\n{}" + stale); }},
      {"an answer slower than the call's time limit",
       [&](int fd) {
         ScriptedPeer::sendRaw(fd, "HTTP/1.1 200 X\r\nContent-Length: 4\r\n\r\n{}");
         std::unique_lock lk(mu);
         cv.wait(lk, [&] { return release; });
         ScriptedPeer::sendRaw(fd, "  ");
       },
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      release = false;
    }
    ScriptedPeer peer([&](int fd, int conn, int req, const std::string& head) {
      if (conn == 1 && req == 1) {
        c.first(fd);
      } else if (conn == 1) {
        ScriptedPeer::sendRaw(fd, stale);
      } else {
        echoTarget(fd, conn, req, head);
      }
      return true;
    });
    Transport t("");
    Context first = Context::background().withTimeout(c.timeout);
    try {
      t.roundTrip(first, "GET", peer.base(), "/1", std::nullopt, {}, 1024);
    } catch (const Error&) {
      // Some of these fail; what matters is the next call.
    }
    first.cancel();
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    auto second = t.roundTrip(Context::background().withTimeout(5s), "GET", peer.base(), "/2", std::nullopt, {}, 1024);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "\"/2\"");
    EXPECT_EQ(peer.accepted(), 2);
  }
}

TEST_F(PeerClientTest, AKeptConnectionThePeerDroppedIsReplacedOnceBeforeAnyAnswer) {
  struct Case {
    const char* name;
    // What the first connection does with its second request (the first one is
    // answered and the connection kept).
    std::function<bool(int fd)> second;
    bool callSucceeds;
    int connections;
  };
  const Case cases[] = {
      {"closed while idle",
       [](int) { return false; }, true, 2},
      {"closed on reading the request", [](int) { return false; }, true, 2},
      {"reset on reading the request",
       [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         return false;
       },
       true, 2},
      // Part of an answer came: the peer did receive the request, which is not sent again.
      {"closed halfway through the answer",
       [](int fd) {
         ScriptedPeer::sendRaw(fd, "HTTP/1.1 200 X\r\nContent-Le");
         return false;
       },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool whileIdle = &c == &cases[0];
    ScriptedPeer peer([&](int fd, int conn, int req, const std::string& head) {
      if (conn == 1 && req == 1) {
        echoTarget(fd, conn, req, head);
        return !whileIdle;  // the first case closes it right after answering
      }
      if (conn == 1) return c.second(fd);
      return echoTarget(fd, conn, req, head);
    });
    const std::string base = peer.base();
    std::string got;
    client.callBase(Context::background(), base, "", 5s, "GET", "/one", {}, decodeInto(got));
    EXPECT_EQ(got, "/one");
    got.clear();
    try {
      client.callBase(Context::background(), base, "", 5s, "GET", "/two", {}, decodeInto(got));
      EXPECT_TRUE(c.callSucceeds);
      EXPECT_EQ(got, "/two");
    } catch (const Error& e) {
      EXPECT_FALSE(c.callSucceeds) << e.text();
    }
    EXPECT_EQ(peer.accepted(), c.connections);
    client.closeIdle();
  }
}

TEST_F(PeerClientTest, ACallOnAKeptConnectionKeepsItsOwnTimeLimitAndCancellation) {
  std::mutex mu;
  std::condition_variable cv;
  int silentAsks = 0;
  bool done = false;
  // Every connection answers its first request, then keeps silent until the test ends.
  ScriptedPeer peer([&](int fd, int conn, int req, const std::string& head) {
    if (req == 1) return echoTarget(fd, conn, req, head);
    std::unique_lock lk(mu);
    ++silentAsks;
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
    return false;
  });
  client.callBase(Context::background(), peer.base(), "", 5s, "GET", "/one");
  auto start = Clock::now();
  try {
    client.callBase(Context::background(), peer.base(), "", 300ms, "GET", "/two");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.timeout()) << e.text();
  }
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(peer.accepted(), 1);  // not sent again: the peer had the request

  // The timed-out connection is not kept; a new one serves the next call, and a
  // cancellation ends a call waiting on a kept connection.
  client.callBase(Context::background(), peer.base(), "", 5s, "GET", "/three");
  EXPECT_EQ(peer.accepted(), 2);
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return silentAsks == 2; });  // the peer has the request
    lk.unlock();
    ctx.cancel();
  });
  try {
    client.callBase(ctx, peer.base(), "", 60s, "GET", "/four");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled)) << e.text();
  }
  canceller.join();
  EXPECT_EQ(peer.accepted(), 2);
  {
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
}

TEST_F(PeerClientTest, CancellingTheContextEndsACallAtOnce) {
  auto silent = http::Listener::listen("127.0.0.1", 0);
  std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
  Context ctx = Context::background().child();
  std::thread canceller([&] { ctx.cancel(); });
  auto start = Clock::now();
  try {
    client.callBase(ctx, base, "", 60s, "GET", "/x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled)) << e.text();
  }
  canceller.join();
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(ShortErr, TimeOutsAndLongTexts) {
  std::string ascii(100, 'a');
  ascii[19] = 'X';  // just before the kept part
  EXPECT_EQ(shortErr(Error(ascii)), std::string(80, 'a'));
  std::string viet = "ệ" + std::string(78, 'b');  // 3 + 78 = 81 bytes
  EXPECT_EQ(shortErr(Error(viet)), std::string(78, 'b'));
  EXPECT_EQ(shortErr(Error("short")), "short");
  Error wrapped("gọi máy kia lỗi");
  wrapped.withCause(std::make_exception_ptr(Error("dial tcp: i/o timeout").asTimeout()));
  EXPECT_EQ(shortErr(wrapped), "hết thời gian chờ");
  EXPECT_EQ(shortErr(Error(ErrDeadline, "context deadline exceeded")), "hết thời gian chờ");
}

}  // namespace
}  // namespace cuebolt::node
