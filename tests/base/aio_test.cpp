// Bounded operations and dialling on real sockets: a connected loopback pair where a
// read can be made to wait, and loopback listeners for connections.
#include "base/aio.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <future>
#include <thread>

#include "base/httpd.h"

namespace cuebolt {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

struct Pair {
  asio::io_context ioc;
  Tcp::socket a{ioc}, b{ioc};
  char buf[16] = {};
  bool cancelled = false;
  Pair() {
    Tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(listener.local_endpoint());
    listener.accept(b);
  }

  // One read on a, bounded as given; `started` is told once it is under way.
  aio::Result read(const Context& ctx, std::optional<Clock::time_point> deadline, std::promise<void>* started = nullptr) {
    return aio::runBounded(
        ioc, ctx, deadline,
        [&](auto done) {
          a.async_read_some(asio::buffer(buf), done);
          if (started) started->set_value();
        },
        [&] {
          cancelled = true;
          a.cancel();
        });
  }
  // Nothing of an earlier call may run on the io_context any more.
  size_t leftOver() {
    ioc.restart();
    return ioc.poll();
  }
};

TEST(RunBounded, DeadlineEndsAReadAsATimeOutAndTheNextReadGetsItsBytes) {
  Pair p;
  auto r = p.read(Context::background(), Clock::now() + 50ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.ec, boost::beast::error::timeout) << r.ec.message();
  EXPECT_TRUE(p.cancelled);
  EXPECT_EQ(p.leftOver(), 0u);

  // The same io_context serves the next call; a read that gets its bytes in time
  // reports them and no time-out, and its deadline timer is gone with it.
  p.cancelled = false;
  asio::write(p.b, asio::buffer("hello", 5));
  r = p.read(Context::background(), Clock::now() + 1h);
  ASSERT_TRUE(r.ok()) << r.ec.message();
  EXPECT_FALSE(r.timedOut || r.canceled);
  EXPECT_EQ(r.bytes, 5u);
  EXPECT_EQ(std::string(p.buf, 5), "hello");
  EXPECT_FALSE(p.cancelled);
  EXPECT_EQ(p.leftOver(), 0u);
}

TEST(RunBounded, AnEndedContextEndsAReadPromptlyAndNotAsATimeOut) {
  enum class How { CancelWhileWaiting, ContextDeadline, CancelledBefore };
  struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"another thread cancels the context while the read waits", How::CancelWhileWaiting},
      {"the context's own deadline passes", How::ContextDeadline},
      {"the context had ended before the call: nothing starts", How::CancelledBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Context ctx = c.how == How::ContextDeadline ? Context::background().withTimeout(50ms) : Context::background().child();
    if (c.how == How::CancelledBefore) ctx.cancel();
    std::promise<void> started;
    auto waitStarted = started.get_future();
    std::jthread canceller;
    if (c.how == How::CancelWhileWaiting)
      canceller = std::jthread([&] {
        if (waitStarted.wait_for(30s) == std::future_status::ready) ctx.cancel();
      });
    auto begin = Clock::now();
    auto r = p.read(ctx, Clock::now() + 30s, c.how == How::CancelWhileWaiting ? &started : nullptr);
    EXPECT_LT(Clock::now() - begin, 20s);
    EXPECT_TRUE(r.canceled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(p.cancelled, c.how != How::CancelledBefore) << "cancel runs only for a started read";
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(p.leftOver(), 0u);
  }
}

TEST(RunBounded, AStartThatThrowsLeavesNothingOnTheIoContext) {
  Pair p;
  auto start = [](auto) { throw std::runtime_error("no start"); };
  EXPECT_THROW(aio::runBounded(p.ioc, Context::background().child(), Clock::now() + 1h, start, [] {}),
               std::runtime_error);
  EXPECT_EQ(p.leftOver(), 0u);
}

TEST(Dial, ConnectsFromTheLocalAddressWithKeepAliveAndTellsARefusal) {
  asio::io_context ioc;
  auto open = http::Listener::listen("127.0.0.1", 0);
  aio::DialOptions opt;
  opt.localIP = "127.0.0.2";
  opt.tuning = {aio::KeepAlive{20s, 5s, 3}, true};
  aio::tcp::socket sock(ioc);
  auto d = aio::dial(ioc, Context::background(), sock, "127.0.0.1", static_cast<unsigned short>(open.port()),
                     Clock::now() + 10s, opt);
  ASSERT_TRUE(d.ok()) << d.result.ec.message();
  EXPECT_EQ(sock.local_endpoint().address().to_string(), "127.0.0.2");
  asio::socket_base::keep_alive keepAlive;
  sock.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
  Tcp::no_delay noDelay;
  sock.get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  sock.close();

  // A port nobody listens on refuses at once: no time-out.
  int closedPort;
  {
    auto gone = http::Listener::listen("127.0.0.1", 0);
    closedPort = gone.port();
  }
  d = aio::dial(ioc, Context::background(), sock, "[127.0.0.1]", static_cast<unsigned short>(closedPort),
                Clock::now() + 10s, {});
  EXPECT_EQ(d.step, aio::Dialed::Step::Connect);
  EXPECT_EQ(d.result.ec, asio::error::connection_refused) << d.result.ec.message();
  EXPECT_FALSE(d.result.timedOut);
  EXPECT_FALSE(sock.is_open());
  EXPECT_EQ(aio::netErrorText(d.result.ec), "máy kia từ chối kết nối");
}

// What a person reads of a failed network step: the common ones in Vietnamese,
// the system's words for the rest.
TEST(NetErrorText, TheCommonFailuresInThePagesLanguage) {
  namespace e = asio::error;
  struct Case {
    aio::error_code ec;
    const char* want;
  } cases[] = {
      {e::connection_refused, "máy kia từ chối kết nối"},
      {e::timed_out, "hết thời gian chờ"},
      {e::host_unreachable, "không có đường tới máy kia"},
      {e::network_unreachable, "không có đường tới máy kia"},
      {e::connection_reset, "kết nối bị ngắt giữa chừng"},
      {e::connection_aborted, "kết nối bị ngắt giữa chừng"},
  };
  for (const auto& c : cases) EXPECT_EQ(aio::netErrorText(c.ec), c.want) << c.ec.message();
  // Any other failure as the system words it, beginning in lower case.
  const std::string other = aio::netErrorText(e::address_in_use);
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.substr(1), aio::error_code(e::address_in_use).message().substr(1));
  EXPECT_FALSE(std::isupper(static_cast<unsigned char>(other[0]))) << other;
}

// The whole text of a failed step: nothing of the system's wording ("dial tcp",
// "read tcp", "i/o timeout") around a common failure, and short enough that a
// text cut to its last 80 bytes for a page keeps it whole.
TEST(NetErrorText, ACommonFailureIsWhollyInThePagesLanguage) {
  namespace e = asio::error;
  using aio::NetStep;
  const std::string who = "máy 192.168.100.200:40404";
  struct Case {
    NetStep step;
    aio::error_code ec;
    bool timedOut;
    std::string want;
  } cases[] = {
      {NetStep::Connect, e::connection_refused, false, who + " từ chối kết nối"},
      {NetStep::Connect, {}, true, "hết thời gian chờ kết nối tới " + who},
      {NetStep::Connect, e::timed_out, false, "hết thời gian chờ kết nối tới " + who},
      {NetStep::Connect, e::host_unreachable, false, "không có đường tới " + who},
      {NetStep::Connect, e::network_unreachable, false, "không có đường tới " + who},
      {NetStep::Talk, e::connection_reset, false, "kết nối với " + who + " bị ngắt giữa chừng"},
      {NetStep::Talk, e::operation_aborted, true, "hết thời gian chờ " + who + " trả lời"},
  };
  for (const auto& c : cases) {
    auto said = aio::commonNetFailure(c.step, who, c.ec, c.timedOut);
    ASSERT_TRUE(said) << c.want;
    EXPECT_EQ(*said, c.want);
    EXPECT_LE(said->size(), 80u) << *said;
  }
  // Any other failure is left to the caller, which keeps the system's words.
  EXPECT_FALSE(aio::commonNetFailure(NetStep::Connect, who, e::address_in_use, false));
  EXPECT_FALSE(aio::commonNetFailure(NetStep::Talk, who, e::eof, false));
}

}  // namespace
}  // namespace cuebolt
