// The socket calls beneath Asio, on real loopback connections.
#include "base/sockets.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace cuebolt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the client as an Asio socket, the server's end as the
// system's socket taken by acceptOne.
struct Pair {
  // Declared before the socket that is built on it, so it is also destroyed after it.
  asio::io_context ioc;
  tcp::socket client{ioc};
  // Port 0 lets the system choose a free port, which localPort then reads back.
  sock::Native listener = sock::listenTcp("127.0.0.1", 0);
  sock::Native served = sock::kNone;
  tcp::endpoint peer;

  Pair() {
    int port = sock::localPort(listener);
    EXPECT_GT(port, 0);
    // The system completes the connection in the listener's queue before anyone accepts it, so one
    // thread can play both ends.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::error_code ec;
    // A non-blocking listener cannot hang in accept if the connection has gone; the wait below
    // gives it up to ten seconds to show up.
    sock::setNonBlocking(listener);
    EXPECT_TRUE(sock::waitReady(listener, false, sock::Clock::now() + 10s));
    served = sock::acceptOne(listener, peer, ec);
    EXPECT_NE(served, sock::kNone) << ec.message();
  }
  ~Pair() {
    // served is still kNone when the accept failed, and then there is nothing to close.
    if (served != sock::kNone) sock::close(served);
    sock::close(listener);
  }
};

TEST(Sockets, AcceptedConnectionKnowsItsPeerAndGathersWritesInOrder) {
  Pair p;
  EXPECT_TRUE(p.peer.address().is_loopback());
  EXPECT_EQ(p.peer.port(), p.client.local_endpoint().port());
  // An accepted socket keeps the listener's port; it is the caller's port that tells connections
  // apart.
  EXPECT_EQ(sock::localEndpoint(p.served).port(), sock::localPort(p.listener));

  // The empty piece must add nothing and must not end the write: 17 + 0 + 21 + 2 = 40 bytes in one
  // call.
  std::string_view pieces[] = {"HTTP/1.1 200 OK\r\n", "", "Content-Length: 2\r\n\r\n", "hi"};
  std::error_code ec;
  int64_t n = sock::sendv(p.served, pieces, false, ec);
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(n, static_cast<int64_t>(want.size())) << ec.message();
  std::string got(want.size(), '\0');
  // This read returns only once the buffer is full, so the test does not depend on how TCP cut the
  // stream.
  asio::read(p.client, asio::buffer(got));
  EXPECT_EQ(got, want);
}

TEST(Sockets, ReadsWaitForDataAndSeeTheEndWhenThePeerCloses) {
  Pair p;
  char buf[16];
  std::error_code ec;
  // Nothing sent yet: a read that may not wait says so, and waiting times out.
  EXPECT_EQ(sock::recv(p.served, buf, sizeof buf, true, ec), -1);
  EXPECT_TRUE(sock::wouldBlock(ec)) << ec.message();
  EXPECT_FALSE(sock::waitReady(p.served, false, sock::Clock::now() + 50ms));
  // An idle connection can be used again while it is open and has nothing to read.
  EXPECT_TRUE(sock::idleUsable(p.served));

  asio::write(p.client, asio::buffer(std::string("ping")));
  EXPECT_TRUE(sock::waitReady(p.served, false, sock::Clock::now() + 5s));
  EXPECT_FALSE(sock::idleUsable(p.served));  // unread bytes
  // The code still holds "would block" from the first read.
  ec.clear();
  EXPECT_EQ(sock::recv(p.served, buf, sizeof buf, true, ec), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The end of the stream also counts as ready to read. recv then returns 0, which differs from
  // the -1 of a read that would have to wait.
  p.client.close();
  EXPECT_TRUE(sock::waitReady(p.served, false, sock::Clock::now() + 5s));
  EXPECT_FALSE(sock::idleUsable(p.served));
  EXPECT_EQ(sock::recv(p.served, buf, sizeof buf, true, ec), 0);
}

TEST(Sockets, ShutdownOfTheWriteSideEndsThePeersReadButNotItsWrites) {
  Pair p;
  sock::shutdownWrite(p.served);
  char b;
  boost::system::error_code ec;
  asio::read(p.client, asio::buffer(&b, 1), ec);
  // The client sees the end of its input, yet the other direction stays open: its byte below still
  // reaches the server's end.
  EXPECT_EQ(ec, asio::error::eof);
  asio::write(p.client, asio::buffer(std::string("x")));
  EXPECT_TRUE(sock::waitReady(p.served, false, sock::Clock::now() + 5s));
  std::error_code e;
  EXPECT_EQ(sock::recv(p.served, &b, 1, true, e), 1);
}

TEST(Sockets, TheIPv6AnyAddressTakesIPv4CallersToo) {
  sock::Native listener = sock::kNone;
  try {
    // Throws on a machine without IPv6, where the test is skipped rather than failed.
    listener = sock::listenTcp("::", 0);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  asio::io_context ioc;
  tcp::socket client{ioc};
  boost::system::error_code ec;
  // An IPv4 address is used on purpose: the connection succeeds only if the IPv6 listener also
  // takes IPv4.
  client.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sock::localPort(listener))), ec);
  EXPECT_FALSE(ec) << ec.message();
  sock::close(listener);
}

TEST(Sockets, ListeningOnABadAddressOrATakenPortIsRefused) {
  EXPECT_ANY_THROW(sock::listenTcp("not-an-address", 0));
  sock::Native first = sock::listenTcp("127.0.0.1", 0);
  // The first listener is still open here, so its port is really taken.
  EXPECT_ANY_THROW(sock::listenTcp("127.0.0.1", sock::localPort(first)));
  sock::close(first);
}

}  // namespace
}  // namespace cuebolt
