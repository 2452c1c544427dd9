// A reply writer with a write deadline gives up on a client that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/httpd.h"
#include "harness/harness.h"

namespace cuebolt::http {
namespace {

TEST(Server, AWriteDeadlineEndsAReplyThatTheClientStoppedReading) {
  std::atomic<int> outcome{0};  // 1 finished, 2 failed on time, 3 failed otherwise
  Server srv([&](ResponseWriter& w, Request&) {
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
  auto l = Listener::listen("127.0.0.1", 0);
  int port = l.port();
  std::thread t([&, l = std::move(l)]() mutable {
    try {
      srv.serve(std::move(l));
    } catch (const Error&) {
    }
  });

  // A client that sends its request and then never reads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));

  ASSERT_TRUE(test::eventually([&] { return outcome != 0; }, 30s));
  EXPECT_EQ(outcome.load(), 2);
  ::close(fd);
  srv.shutdown(2s);
  t.join();
}

}  // namespace
}  // namespace cuebolt::http
