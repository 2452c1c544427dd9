// Peer connections kept between calls. The Windows build hands a kept socket from
// one call's I/O loop to the next with Asio's release(), which needs
// NtSetInformationFile(FileReplaceCompletionInformation); Wine 8 lacks it (release
// fails with WSAEOPNOTSUPP), so no connection is kept under Wine and these run where
// the build's own system runs them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/harness.h"
#include "harness/served.h"
#include "node/common/reply.h"
#include "peerclient_rig.h"

namespace cuebolt::node {
namespace {

using test::Served;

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

TEST_F(PeerClientTest, AKeptConnectionThePeerDroppedIsReplacedOnceBeforeAnyAnswer) {
  struct Case {
    const char* name;
    // What the first connection does with its second request (the first one is
    // answered and the connection kept).
    std::function<bool(test::RawSock& s)> second;
    bool callSucceeds;
    int connections;
  };
  const Case cases[] = {
      {"closed while idle",
       [](test::RawSock&) { return false; }, true, 2},
      {"closed on reading the request", [](test::RawSock&) { return false; }, true, 2},
      {"reset on reading the request",
       [](test::RawSock& s) {
         s.resetOnClose();
         return false;
       },
       true, 2},
      // Part of an answer came: the peer did receive the request, which is not sent again.
      {"closed halfway through the answer",
       [](test::RawSock& s) {
         ScriptedPeer::sendRaw(s, "HTTP/1.1 200 X\r\nContent-Le");
         return false;
       },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool whileIdle = &c == &cases[0];
    ScriptedPeer peer([&](test::RawSock& s, int conn, int req, const std::string& head) {
      if (conn == 1 && req == 1) {
        echoTarget(s, conn, req, head);
        return !whileIdle;  // the first case closes it right after answering
      }
      if (conn == 1) return c.second(s);
      return echoTarget(s, conn, req, head);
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
  ScriptedPeer peer([&](test::RawSock& s, int conn, int req, const std::string& head) {
    if (req == 1) return echoTarget(s, conn, req, head);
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




}  // namespace
}  // namespace cuebolt::node
