// The discovery sockets on the loopback interface.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "base/error.h"
#include "netx/udp.h"

namespace cuebolt::netx::udp {
namespace {

// A listener on a free port of a range no service of the machine uses.
std::pair<std::shared_ptr<Socket>, int> listenSomewhere() {
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 50; ++tries) {
    int port = 42000 + static_cast<int>(rng() % 2000);
    try {
      return {Socket::listen4(port), port};
    } catch (const Error&) {
    }
  }
  throw Error("no free port");
}

TEST(Udp, DatagramsArriveWithTheirSenderAndACloseWakesAWaitingRead) {
  auto [listener, port] = listenSomewhere();
  auto sender = Socket::sender4(IPAddr::v4(127, 0, 0, 1));
  char buf[4096];
  for (std::string msg : {std::string("{\"app\":\"cuebolt\"}"), std::string(3000, 'x')}) {
    ASSERT_EQ(sender->sendTo(IPAddr::v4(127, 0, 0, 1), 0, port, msg), 0);
    Received r = listener->recvFrom(buf, sizeof buf);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(std::string(buf, r.n), msg);
    EXPECT_EQ(r.from, IPAddr::v4(127, 0, 0, 1));
  }
  // The port is the listener's alone.
  EXPECT_THROW(Socket::listen4(port), Error);

  // A read blocked with nothing to read ends when another thread closes the socket.
  auto read = std::async(std::launch::async, [&, l = listener] { return l->recvFrom(buf, sizeof buf); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  listener->close();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Received r = read.get();
  EXPECT_TRUE(r.closed);
  EXPECT_NE(r.err, 0);
  sender->close();
  EXPECT_NE(sender->sendTo(IPAddr::v4(127, 0, 0, 1), 0, port, "late"), 0);
}

}  // namespace
}  // namespace cuebolt::netx::udp
