// A reply gives up on a client that stops reading: at the handler's own write
// deadline, and at the server's write idle time for every reply.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

// A client that sends its request for `path` and then reads only when told; a
// receiveBuffer > 0 is asked for before it connects.
std::unique_ptr<test::RawSock> askAndHold(int port, const std::string& path, int receiveBuffer = 0) {
  auto s = std::make_unique<test::RawSock>();
  if (receiveBuffer > 0) s->setReceiveBuffer(receiveBuffer);
  EXPECT_TRUE(s->connect(port));
  EXPECT_TRUE(s->sendAll("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  return s;
}

TEST(Server, AWriteDeadlineEndsAReplyThatTheClientStoppedReading) {
  std::atomic<int> outcome{0};  // 1 finished, 2 failed on time, 3 failed otherwise
  test::Served srv([&](ResponseWriter& w, Request&) {
    const std::string piece(1 << 20, 'x');
    w.header().set("Content-Length", std::to_string(int64_t{512} << 20));
    try {
      for (int i = 0; i < 512; ++i) {
        w.setWriteDeadline(Clock::now() + 300ms);
        w.write(piece);
      }
      outcome = 1;
    } catch (const Error& e) {
      outcome = e.timeout() ? 2 : 3;
      throw;
    }
  });
  // A client that sends its request and then never reads.
  auto client = askAndHold(srv.port(), "/");

  ASSERT_TRUE(test::eventually([&] { return outcome != 0; }, 30s));
  EXPECT_EQ(outcome.load(), 2);
}

// Without a deadline of the handler's own, a reply whose client takes nothing ends
// after the server's write idle time; one whose client reads, however slowly, runs
// on.
TEST(Server, EveryReplyEndsWhenItsClientStopsReadingAndOnlyThen) {
  std::atomic<int> big{0}, small{0};  // 1 finished, 2 client gone on time, 3 other
  auto note = [](std::atomic<int>& at, const std::function<void()>& fn) {
    try {
      fn();
      at = 1;
    } catch (const Error& e) {
      at = e.is(ErrClientGone) && e.timeout() ? 2 : 3;
      throw;
    }
  };
  test::Served srv(
      [&](ResponseWriter& w, Request& r) {
        const std::string piece(1 << 20, 'x');
        if (r.path == "/big") {
          w.header().set("Content-Length", std::to_string(int64_t{512} << 20));
          note(big, [&] {
            for (int i = 0; i < 512; ++i) w.write(piece);
          });
        } else {
          w.header().set("Content-Length", std::to_string(int64_t{64} << 20));
          note(small, [&] {
            for (int i = 0; i < 64; ++i) w.write(piece);
          });
        }
      },
      "127.0.0.1", 0, ServerOptions{.writeIdleTimeout = 500ms});
  auto idle = askAndHold(srv.port(), "/big");
  // A slow reader: at most 4 MiB every 100 ms, under what the connection could
  // take, and seconds in all (more than the socket buffers hold). Its receive
  // window is made wide enough for such reads rather than left to the system's
  // tuning: Linux widens a socket's window as its reader keeps up, but not for a
  // test run under Wine, where the window stays at 128 KiB and each read gets
  // about 93 KiB, too little to free the server's send buffer within the idle time.
  auto slow = askAndHold(srv.port(), "/small", 8 << 20);
  size_t got = 0;
  std::vector<char> buf(4 << 20);
  while (small == 0) {
    int64_t n = slow->readSome(buf.data(), buf.size(), 100ms);
    if (n < 0) break;
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(100ms);  // the client's own pace, not a wait for state
  }
  EXPECT_EQ(small.load(), 1) << "a client that reads is never cut, " << got << " bytes read";
  ASSERT_TRUE(test::eventually([&] { return big != 0; }, 30s));
  EXPECT_EQ(big.load(), 2);
}

}  // namespace
}  // namespace cuebolt::http
