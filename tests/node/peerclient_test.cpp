// Calls to other nodes against real HTTP servers on loopback addresses.
#include "node/peers/peerclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "harness/harness.h"
#include "harness/served.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "node/peers/peers.h"
#include "peerclient_rig.h"

namespace cuebolt::node {
namespace {

using test::Served;

// Counts the requests an address received.
struct Counter {
  // Atomic because the server's handler adds to it while the test's own thread reads it.
  std::atomic<int> hits{0};
  // Builds a handler that gives every request the same answer. It keeps a pointer to this counter,
  // so the counter must outlive the server using it: declare counters before the Served objects.
  http::Handler reply(int status, std::string body) {
    return [this, status, body](http::ResponseWriter& w, http::Request&) {
      ++hits;
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status);
      w.write(body);
    };
  }
};

// One server stands for the peer throughout: the handler records what it received and sends
// whatever status and body were last set through `answer`. The variables it refers to are declared
// before it, so they outlive it.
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
  // The handler stores the headers and body before it replies, so once callBase has returned these
  // are the values of that request.
  EXPECT_EQ(seen.get("X-Cbt-Group"), "Crew 7");
  EXPECT_EQ(seen.get("X-Cbt-From"), cfg->get().nodeId);
  EXPECT_EQ(seen.get("Content-Type"), "application/json");
  EXPECT_EQ(seenBody, R"({"a":1})");
  // A call without a body must not announce a content type. The handler replaces `seen` whole, so
  // the POST's header cannot linger here.
  client.callBase(Context::background(), base, "", 5s, "GET", "/api/v1/x");
  EXPECT_FALSE(seen.has("Content-Type"));

  // For an error status the text comes from the reply's "error" field when that is a string. An
  // empty body, HTML or a number there (the 404 case) falls back to "HTTP" and the status. A
  // malformed 200 is an error too, but not an ErrPeerReply.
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
      // An empty ReplyDecoder means the caller wants no reply, which is why an empty body passes
      // with 201 here and fails with 200 when a decoder is given.
      client.callBase(Context::background(), base, "", 5s, "GET", "/x", {}, c.decode ? decodeInto(out) : ReplyDecoder{});
      EXPECT_EQ(c.err, "") << c.status << " " << c.body;
    } catch (const Error& e) {
      EXPECT_NE(e.text().find(c.err), std::string::npos) << e.text();
      EXPECT_EQ(e.text().find("PEER-BYTES"), std::string::npos) << "the peer's bytes are not echoed: " << e.text();
      // The search above finds an empty string in any text, so this is the check that catches an
      // error thrown where success was expected.
      EXPECT_FALSE(c.err.empty()) << e.text();
      EXPECT_EQ(e.is(ErrPeerReply), c.peerReply) << e.text();
      if (c.peerReply) {
        EXPECT_EQ(e.status(), c.status);
      }
    }
  }
}

TEST_F(PeerClientTest, PeerCallStopsAtTheFirstErrorReply) {
  // An announcement carries one port for all of a peer's addresses, so every server here has to
  // share it.
  int port = test::freePort();
  Counter c13, c14, c15;
  // .11 and .12 refuse the connection; .13 answers with a refusal of its own.
  Served s13(c13.reply(409, R"({"error":"không có lần gửi này"})"), "127.0.0.13", port);
  Served s14(c14.reply(200, "{}"), "127.0.0.14", port);
  Served s15(c15.reply(200, "{}"), "127.0.0.15", port);
  // Addresses are tried in the order given, so .13 is the third way, still within the limit of
  // three that the next test checks.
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
  // The table now puts .11 first, then .14, then .13. The refused connection at .11 moves the call
  // on, and .14 ends it. The counters run on from the first call, so .13 stays at 1.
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
  // Three ways of 300 ms each make 900 ms; one timeout shared by all the ways would end the call
  // after about 300 ms.
  EXPECT_GE(Clock::now() - start, 900ms);
  // The fourth address would have answered 200, so trying it would also have turned the expected
  // error into a success.
  EXPECT_EQ(c4.hits, 0);

  try {
    // An id the table has never heard has no address to try. The message names it by the first six
    // characters of the id.
    client.peerCall(Context::background(), "0123456789abcdef", "GET", "/x", {}, 1s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "không biết địa chỉ máy Máy 012345");
  }
}

TEST_F(PeerClientTest, ARefusedConnectionIsToldInThePagesLanguage) {
  int port = test::freePort();  // nobody listens there
  know({"127.0.0.25"}, port);
  try {
    client.peerCall(Context::background(), "p1", "GET", "/x", {}, 5s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.timeout()) << e.text();
    // Wholly in the pages' language: no "dial tcp" or request line before it.
    EXPECT_EQ(e.text(), "máy 127.0.0.25:" + std::to_string(port) + " từ chối kết nối");
    const std::string shown = shortErr(e);
    EXPECT_EQ(shown, e.text());  // short enough to reach the page whole
    // Searched without its first letter, so that both "Refused" and "refused" are caught.
    EXPECT_EQ(shown.find("efused"), std::string::npos) << shown;
  }
}

TEST_F(PeerClientTest, RepliesAreReadUpTo64MiB) {
  Served s([](http::ResponseWriter& w, http::Request&) {
    std::string chunk(1 << 20, ' ');
    w.write("[");
    // 65 chunks of 1 MiB between brackets are a valid empty JSON array, since spaces are allowed
    // there. Cut at 64 MiB it loses its closing bracket, so decoding fails only because of the
    // bound.
    for (int i = 0; i < 65; ++i) w.write(chunk);
    w.write("]");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  Json out;
  // The bound is the reply's size, not its time: the calls get time enough for a slow
  // machine (64 MiB under Wine on a busy machine took over 30 s).
  try {
    client.callBase(Context::background(), base, "", 180s, "GET", "/big", {}, decodeInto(out));
    ADD_FAILURE() << "a reply past 64 MiB was decoded";
  } catch (const Error& e) {
    EXPECT_TRUE(endsWith(e.what(), "máy kia trả lời sai định dạng")) << e.what();  // cut, not timed out
  }
  client.callBase(Context::background(), base, "", 180s, "GET", "/big");  // nothing to decode: fine
}

// Each case leaves the first connection in a state where leftover bytes could be taken for the
// next call's answer. The second call must therefore open a new connection and get its own target
// back.
TEST_F(PeerClientTest, AConnectionWhoseAnswerWasNotReadToItsEndCarriesNoOtherCall) {
  const std::string stale = "HTTP/1.1 200 X\r\nContent-Length: 7\r\n\r\n\"stale\"";
  struct Case {
    const char* name;
    // How the first connection answers its first request; later requests on it get
    // the stale answer, so a call that reused it would read that.
    std::function<void(test::RawSock& s)> first;
    Duration timeout = 5s;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const Case cases[] = {
      {"an interim answer, the real one still to come",
       [&](test::RawSock& s) { ScriptedPeer::sendRaw(s, "HTTP/1.1 100 Continue\r\n\r\n"); }},
      {"a body past the caller's limit", [&](test::RawSock& s) { ScriptedPeer::answer(s, std::string(4096, ' ')); }},
      {"bytes sent after the answer", [&](test::RawSock& s) { ScriptedPeer::sendRaw(s, "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\n{}" + stale); }},
      {"an answer slower than the call's time limit",
       [&](test::RawSock& s) {
         // Promises four bytes and sends two, so the call runs into its 300 ms limit in the middle
         // of the body. The two spaces sent after the release complete it too late.
         ScriptedPeer::sendRaw(s, "HTTP/1.1 200 X\r\nContent-Length: 4\r\n\r\n{}");
         std::unique_lock lk(mu);
         cv.wait(lk, [&] { return release; });
         ScriptedPeer::sendRaw(s, "  ");
       },
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      // The previous case left this true, which would let the slow answer finish without waiting.
      release = false;
    }
    ScriptedPeer peer([&](test::RawSock& s, int conn, int req, const std::string& head) {
      if (conn == 1 && req == 1) {
        c.first(s);
      } else if (conn == 1) {
        ScriptedPeer::sendRaw(s, stale);
      } else {
        echoTarget(s, conn, req, head);
      }
      // The peer keeps the connection open, so not using it again has to be the client's own
      // decision.
      return true;
    });
    // A new transport for each case, so no connection is carried over from the case before.
    Transport t("");
    Context first = Context::background().withTimeout(c.timeout);
    try {
      // The last argument limits the body to 1024 bytes, which the 4096-byte case exceeds.
      t.roundTrip(first, "GET", peer.base(), "/1", std::nullopt, {}, 1024);
    } catch (const Error&) {
      // Some of these fail; what matters is the next call.
    }
    first.cancel();
    {
      std::lock_guard g(mu);
      // Must happen before `peer` goes out of scope: its destructor joins the serving threads, and
      // the slow case's script waits for this flag without a time limit.
      release = true;
    }
    cv.notify_all();
    auto second = t.roundTrip(Context::background().withTimeout(5s), "GET", peer.base(), "/2", std::nullopt, {}, 1024);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "\"/2\"");
    // Exactly two connections: one for each call, with no reuse of the first.
    EXPECT_EQ(peer.accepted(), 2);
  }
}

TEST_F(PeerClientTest, CancellingTheContextEndsACallAtOnce) {
  auto silent = http::Listener::listen("127.0.0.1", 0);
  std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
  Context ctx = Context::background().child();
  // The cancel may land before the call starts or while it waits; either way the call must end
  // with ErrCanceled.
  std::thread canceller([&] { ctx.cancel(); });
  auto start = Clock::now();
  try {
    client.callBase(ctx, base, "", 60s, "GET", "/x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled)) << e.text();
  }
  canceller.join();
  // Far below the call's own 60 s timeout, yet loose enough for a slow machine.
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(ShortErr, TimeOutsAndLongTexts) {
  // shortErr keeps the last 80 bytes: of 100, those at index 20 to 99, so the X at 19 is the last
  // one cut.
  std::string ascii(100, 'a');
  ascii[19] = 'X';  // just before the kept part
  EXPECT_EQ(shortErr(Error(ascii)), std::string(80, 'a'));
  // The last 80 of these 81 bytes would begin inside the three-byte letter. Its two remaining
  // bytes are dropped as well, which leaves the 78 b's and no broken character.
  std::string viet = "ệ" + std::string(78, 'b');  // 3 + 78 = 81 bytes
  EXPECT_EQ(shortErr(Error(viet)), std::string(78, 'b'));
  EXPECT_EQ(shortErr(Error("short")), "short");
  Error wrapped("gọi máy kia lỗi");
  // The outer error says nothing of a timeout; only its cause is marked as one, so shortErr has to
  // look through the chain.
  wrapped.withCause(std::make_exception_ptr(Error("dial tcp: i/o timeout").asTimeout()));
  EXPECT_EQ(shortErr(wrapped), "hết thời gian chờ");
  EXPECT_EQ(shortErr(Error(ErrDeadline, "context deadline exceeded")), "hết thời gian chờ");
}

}  // namespace
}  // namespace cuebolt::node
