// Dialling as Linux's sockets show it: the keep-alive timing read back from the
// socket, and a listener whose full queue drops handshakes (Windows refuses them).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/aio.h"
#include "base/httpd.h"

namespace cuebolt {
namespace {

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Dial, SetsTheKeepAliveTimingAndEndsAtTheDeadlineWhenTheHandshakeIsDropped) {
  boost::asio::io_context ioc;
  auto open = http::Listener::listen("127.0.0.1", 0);
  aio::DialOptions opt;
  opt.tuning = {aio::KeepAlive{20s, 5s, 3}, true};
  aio::tcp::socket sock(ioc);
  auto d = aio::dial(ioc, Context::background(), sock, "127.0.0.1", static_cast<unsigned short>(open.port()),
                     Clock::now() + 10s, opt);
  ASSERT_TRUE(d.ok()) << d.result.ec.message();
  int fd = sock.native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  sock.close();

  // A listener whose queue is full drops the handshake: the deadline ends the dial.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t salen = sizeof sa;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &salen);
  auto port = ntohs(sa.sin_port);
  aio::tcp::socket queued(ioc);
  queued.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  pollfd inQueue{full, POLLIN, 0};
  ASSERT_EQ(::poll(&inQueue, 1, 10'000), 1) << "the first connection fills the queue";
  auto begin = Clock::now();
  d = aio::dial(ioc, Context::background(), sock, "127.0.0.1", port, Clock::now() + 300ms, {});
  EXPECT_TRUE(d.result.timedOut) << d.result.ec.message();
  EXPECT_EQ(d.step, aio::Dialed::Step::Connect);
  EXPECT_GE(Clock::now() - begin, 250ms);
  ::close(full);
}

}  // namespace
}  // namespace cuebolt
