// A reply gives up on a client that stops reading: at the handler's own write
// deadline, and at the server's write idle time for every reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

// A client that sends its request for `path` and then reads only when told.
int askAndHold(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  return fd;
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
  int fd = askAndHold(srv.port(), "/");

  ASSERT_TRUE(test::eventually([&] { return outcome != 0; }, 30s));
  EXPECT_EQ(outcome.load(), 2);
  ::close(fd);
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
  int idle = askAndHold(srv.port(), "/big");
  // A slow reader: at most 4 MiB every 100 ms, under what the connection could
  // take, and seconds in all (more than the socket buffers hold).
  int slow = askAndHold(srv.port(), "/small");
  size_t got = 0;
  std::vector<char> buf(4 << 20);
  while (small == 0) {
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::recv(slow, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(100ms);  // the client's own pace, not a wait for state
  }
  EXPECT_EQ(small.load(), 1) << "a client that reads is never cut, " << got << " bytes read";
  ASSERT_TRUE(test::eventually([&] { return big != 0; }, 30s));
  EXPECT_EQ(big.load(), 2);
  ::close(idle);
  ::close(slow);
}

}  // namespace
}  // namespace cuebolt::http
