#include "resolume/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "fakes/fake_resolume.h"
#include "resolume/uri.h"

namespace cuebolt::resolume {
namespace {

using fakes::Fault;
using fakes::FakeResolume;

// One layer with two clips. The first is the selected one, which the test of selectedClipId relies
// on; the doubled backslashes are JSON escapes inside a raw string.
Json twoCells() {
  return Json::parse(R"({"layers": [{"name": "A", "clips": [
      {"path": "C:\\Media\\a.mov", "name": "A", "selected": true},
      {"path": "C:\\Media\\b.mov", "name": "B", "audio": true}]}]})");
}

// Returns whatever fn threw, or null if it threw nothing, so that a test can put several questions
// to the same error. Tests that go on to read the error's text assert that it is not null first.
std::exception_ptr errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::vector<std::string> paths(const std::vector<fakes::LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(Client, OneRequestInFlightAndTheGapBetweenRequests) {
  FakeResolume fake(twoCells());
  // The slow reply makes overlap visible: a client that sent requests side by side would get
  // another one in during these 30 ms. It also gives maxMs a known lower bound.
  fake.addFault(Fault{.method = "GET", .path = "/composition/layers/1/clips/2", .delay = 30ms});
  Client c("127.0.0.1", fake.start());
  auto ctx = Context::background();
  std::vector<std::jthread> users;
  // Four threads make five calls each, 20 in all. Threads 1 and 3 read clips 1, 2, 1, 2, 1;
  // threads 0 and 2 write the opacity.
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2)
          c.readClip(ctx, 1, 1 + i % 2);
        else
          c.putParam(ctx, fake.paramID(1, 1, "video/opacity"), 0.5);
      }
    });
  // Destroying a jthread joins it, so all the calls have returned before the log is read.
  users.clear();

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 20u);
  // The gap is measured between neighbours in order of arrival, so the log is put in that order
  // first.
  std::sort(log.begin(), log.end(), [](auto& a, auto& b) { return a.received < b.received; });
  for (size_t i = 1; i < log.size(); ++i) {
    // The next request arrived only after the previous reply was ready, plus the gap.
    EXPECT_GE(log[i].received - log[i - 1].replied, 15ms) << "request " << i;
  }
  EXPECT_EQ(c.stats().requests.load(), 20);
  EXPECT_EQ(c.stats().inFlight.load(), 0);
  EXPECT_GE(c.stats().maxMs.load(), 30);
}

TEST(Client, SetTargetsCleansTheListAndKeepsAnUnchangedOne) {
  Client c("127.0.0.1", 8080);
  // The empty name is dropped and " a " is trimmed to "a", which makes the next entry a duplicate;
  // two hosts remain.
  c.setTargets({"", " a ", "a", "b"}, 8080);
  EXPECT_EQ(c.hosts().first, (std::vector<std::string>{"a", "b"}));
  // An empty list still leaves the client with one host to talk to.
  c.setTargets({}, 8080);
  EXPECT_EQ(c.hosts().first, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(c.target(), (std::pair<std::string, int>{"127.0.0.1", 8080}));
}

TEST(Client, BaseAddressBracketsIPv6Once) {
  EXPECT_EQ(baseUrl("fe80::1", 8080), "http://[fe80::1]:8080/api/v1");
  EXPECT_EQ(baseUrl("[fe80::1]", 8080), "http://[fe80::1]:8080/api/v1");
  EXPECT_EQ(baseUrl("192.168.1.5", 8080), "http://192.168.1.5:8080/api/v1");
}

TEST(Client, GetMovesToTheNextHostWhenTheFirstIsDown) {
  FakeResolume fake(twoCells());
  int port = fake.start("127.0.0.1");
  // Nothing listens on 127.0.0.2 at that port.
  Client c("127.0.0.2", port);
  c.setTargets({"127.0.0.2", "127.0.0.1"}, port);
  std::vector<std::pair<std::string, std::string>> switches;
  c.onSwitch([&](const std::string& a, const std::string& b) { switches.emplace_back(a, b); });

  // The refused connection and the move to the second host happen inside this one call; the caller
  // sees only the answer.
  EXPECT_EQ(c.product(Context::background()).name, "Arena");
  EXPECT_EQ(switches, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.2", "127.0.0.1"}}));
  // A refused connection delivers no request, so the log holds just the one that was answered.
  EXPECT_EQ(fake.requests().size(), 1u);

  // The same list again changes nothing: the host in use stays.
  c.setTargets({"127.0.0.2", "127.0.0.1"}, port);
  EXPECT_EQ(c.target().first, "127.0.0.1");
  c.setTargets({"127.0.0.1", "127.0.0.2"}, port);
  EXPECT_EQ(c.hosts().second, 0);
  EXPECT_EQ(switches.size(), 1u);
}

TEST(Client, AWriteThatMayHaveArrivedIsNeverSentTwice) {
  FakeResolume first(twoCells()), second(twoCells());
  int port = first.start("127.0.0.1");
  // The client has one port for all its hosts, so the second fake must listen on the port the
  // first one got.
  second.start("127.0.0.2", port);
  // The fake logs the PUT and drops the connection without a reply, so the client cannot know
  // whether the value was set.
  first.addFault(Fault{.method = "PUT", .path = "/parameter/by-id/*", .hangUp = true});
  Client c("127.0.0.1", port);
  c.setTargets({"127.0.0.1", "127.0.0.2"}, port);

  auto err = errorOf([&] { c.putParam(Context::background(), first.paramID(1, 1, "video/opacity"), 0.25); });
  ASSERT_TRUE(err);
  // The failure is transient but not a dial error. Only a dial error proves that nothing was sent,
  // so the write is not repeated on the second host.
  EXPECT_TRUE(transient(err));
  EXPECT_FALSE(dialErr(err));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
  // The next request starts on the second host.
  EXPECT_EQ(c.target().first, "127.0.0.2");
  c.readClip(Context::background(), 1, 1);
  EXPECT_EQ(second.requests().size(), 1u);
}

TEST(Client, UnreachableHostsGetNothingAndTheClientEndsOnTheFirst) {
  FakeResolume fake(twoCells());
  int port = fake.start("127.0.0.1");
  Client c("127.0.0.2", port);
  c.setTargets({"127.0.0.2", "127.0.0.3"}, port);
  auto err = errorOf([&] { c.select(Context::background(), 1, 1); });
  ASSERT_TRUE(err);
  // With each host refused, the caller gets this one error in place of an error per host.
  EXPECT_EQ(errorText(err), "dial tcp: không có đường tới Resolume");
  EXPECT_TRUE(errorIs(err, ErrUnreachable));
  EXPECT_TRUE(dialErr(err));
  // After the last host the client is back at the start of its list, ready to try in the same
  // order next time.
  EXPECT_EQ(c.target().first, "127.0.0.2");
  // Attempts that never got a connection are not counted as requests.
  EXPECT_EQ(c.stats().requests.load(), 0);
}

TEST(Client, CheckMovesToTheFirstHostThatAnswers) {
  FakeResolume fake(twoCells());
  int port = fake.start("127.0.0.1");
  Client c("127.0.0.2", port);
  c.setTargets({"127.0.0.2", "127.0.0.1"}, port);
  EXPECT_EQ(c.check(Context::background()), "127.0.0.1");
  EXPECT_EQ(c.target().first, "127.0.0.1");
  // The log stays empty: check found the host that answers without making an HTTP request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Client, ErrorRepliesAreHTTPErrorsAndKeepTheHost) {
  FakeResolume fake(twoCells());
  int port = fake.start("127.0.0.1");
  Client c("127.0.0.1", port);
  c.setTargets({"127.0.0.1", "127.0.0.2"}, port);
  std::string longBody(200, 'x');
  // Each fault serves one request, so the first GET gets the 404 and the second the 503 although
  // both match the same path.
  fake.addFault(Fault{.method = "GET", .path = "/product", .status = 404, .body = "  " + longBody + "\n", .times = 1});
  fake.addFault(Fault{.method = "GET", .path = "/product", .status = 503, .body = "busy", .times = 1});

  auto e404 = errorOf([&] { c.product(Context::background()); });
  ASSERT_TRUE(findHTTPError(e404));
  // The body is trimmed and then cut: of the 200 letters 160 are kept, followed by an ellipsis.
  EXPECT_EQ(errorText(e404), "Resolume trả 404 cho GET /product " + longBody.substr(0, 160) + "…");
  EXPECT_TRUE(isStatus(e404, {400, 404}));
  EXPECT_FALSE(transient(e404));
  // A refusal such as 404 leaves the error counter alone; the 503 further down raises it to 1.
  EXPECT_EQ(c.stats().errors.load(), 0);

  auto e503 = errorOf([&] { c.product(Context::background()); });
  EXPECT_EQ(errorText(e503), "Resolume trả 503 cho GET /product busy");
  EXPECT_TRUE(transient(e503));
  EXPECT_EQ(c.stats().errors.load(), 1);
  // Resolume answered: neither reply moved the client or was sent again.
  EXPECT_EQ(c.target().first, "127.0.0.1");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(Client, TransientTellsRetryableFailures) {
  // Puts an error beneath another as its cause. The cases show that transient looks through the
  // wrapper both ways: a wrapped 500 can be retried, a wrapped clip change cannot.
  auto wrap = [](std::exception_ptr inner) { return std::make_exception_ptr(Error("lần thử").withCause(inner)); };
  struct Case {
    const char* why;
    std::exception_ptr err;
    bool want;
  } cases[] = {
      {"server error", std::make_exception_ptr(HTTPError(502, "", "GET /product")), true},
      {"connection reset", std::make_exception_ptr(NetError("read", "connection reset by peer")), true},
      {"refusal", std::make_exception_ptr(HTTPError(404, "", "GET /product")), false},
      {"cancelled", std::make_exception_ptr(Error(ErrCanceled, "context canceled")), false},
      {"wrapped clip change", wrap(std::make_exception_ptr(Error(ErrClipChanged, ErrClipChanged.name))), false},
      {"not taken", std::make_exception_ptr(Error(ErrNotTaken, ErrNotTaken.name)), false},
      {"wrapped server error", wrap(std::make_exception_ptr(HTTPError(500, "", "PUT /x"))), true},
      {"anything else", std::make_exception_ptr(Error("JSON clip lỗi")), false},
      {"no error", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(transient(c.err), c.want) << c.why;
}

TEST(Client, CancellationAndTheTimeLimitEndARequest) {
  FakeResolume fake(twoCells());
  // Two slow replies, one for the call that runs out of time and one for the call that is
  // cancelled.
  fake.addFault(Fault{.method = "GET", .path = "/product", .delay = 3s, .times = 2});
  Client c("127.0.0.1", fake.start());

  // The limit of 100 ms ends the call long before the 3 s reply. Running out of time counts as
  // transient.
  auto timed = errorOf([&] { c.request(Context::background(), "GET", "/product", "", "", 100ms); });
  ASSERT_TRUE(timed);
  EXPECT_TRUE(transient(timed));

  // The cancel goes to a child context, so the background context used afterwards is not affected.
  auto ctx = Context::background().child();
  std::jthread canceller([&] {
    // Waits until the call is under way; cancelling earlier would test only a context that was
    // already cancelled.
    fake.waitFor([&] { return c.stats().inFlight.load() == 1; });
    ctx.cancel();
  });
  auto start = Clock::now();
  auto cancelled = errorOf([&] { c.product(ctx); });
  // The reply takes 3 s, so returning within 2 s shows that the cancel ended the call and not the
  // answer.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(errorIs(cancelled, ErrCanceled));
  EXPECT_FALSE(transient(cancelled));
  // The client is usable afterwards. (The cancel may come before the slow request
  // reached the fake, which would then hold its second delay for the next one.)
  fake.clearFaults();
  EXPECT_EQ(c.product(Context::background()).name, "Arena");
}

TEST(Client, APooledConnectionClosedByResolumeIsNotReused) {
  FakeResolume fake(twoCells());
  Client c("127.0.0.1", fake.start());
  // This first read leaves an open connection in the client, which closePort then ends from the
  // other side.
  c.readClip(Context::background(), 1, 1);
  fake.closePort();
  fake.start();
  // The client has to notice that its kept connection is dead and open a new one to the same port,
  // without the caller seeing an error.
  EXPECT_NO_THROW(c.readClip(Context::background(), 1, 2));
}

// The fake's closed port refuses connections yet stays bound: let go, it could be
// taken as the source port of a client's own reconnect, and the fake could not
// listen on it again.
TEST(Client, TheFakesClosedPortRefusesAndStaysItsOwn) {
  FakeResolume fake(twoCells());
  const int port = fake.start();
  fake.closePort();
  Client c("127.0.0.1", port);
  EXPECT_NE(errorOf([&] { c.readClip(Context::background(), 1, 1); }), nullptr);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(io);
    other.open(boost::asio::ip::tcp::v4());
    boost::system::error_code ec;
    // An ordinary bind by someone else fails with "address in use", which shows that the fake
    // still holds the port while it refuses connections.
    other.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use) << ec.message();
  }
  EXPECT_EQ(fake.start(), port);
  EXPECT_NO_THROW(c.readClip(Context::background(), 1, 1));
}

TEST(Client, OpenFallsBackToOpenfileForTheLifeOfTheClient) {
  FakeResolume fake(twoCells());
  fake.setOldOpen(true);
  Client c("127.0.0.1", fake.start());
  // An old Resolume does not know /open, so the client repeats the call as /openfile. It remembers
  // this, and the second call goes straight to /openfile: three requests, not four.
  c.open(Context::background(), 1, 1, fileUri("C:\\Media\\new.mov"));
  c.open(Context::background(), 1, 2, fileUri("C:\\Media\\new.mov"));
  EXPECT_EQ(paths(fake.requests()),
            (std::vector<std::string>{"POST /composition/layers/1/clips/1/open",
                                      "POST /composition/layers/1/clips/1/openfile",
                                      "POST /composition/layers/1/clips/2/openfile"}));
  EXPECT_EQ(fake.clip(1, 2)["video"]["fileinfo"]["path"], "C:\\Media\\new.mov");
}

TEST(Client, RequestsCarryTheBodiesResolumeExpects) {
  FakeResolume fake(twoCells());
  Client c("127.0.0.1", fake.start());
  auto ctx = Context::background();
  int64_t id = fake.paramID(1, 1, "video/opacity");
  c.putParam(ctx, id, 0.5);
  c.addEffect(ctx, 1, 1, "video", "Blur & Glow");
  c.putClip(ctx, 1, 1, Json{{"name", {{"value", "<Intro>"}}}});
  // Reading the selected clip is the fourth request in the log below.
  EXPECT_EQ(c.selectedClipId(ctx), fake.clipID(1, 1));

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/parameter/by-id/" + std::to_string(id));
  EXPECT_EQ(log[0].body, R"({"value":0.5})");
  EXPECT_EQ(log[0].contentType, "application/json");
  EXPECT_EQ(log[1].path, "/composition/layers/1/clips/1/effects/video/add");
  // The effect name is percent-encoded, with %20 for the space and %26 for the ampersand, and sent
  // as plain text rather than JSON.
  EXPECT_EQ(log[1].body, "effect:///video/Blur%20%26%20Glow");
  EXPECT_EQ(log[1].contentType, "text/plain");
  // Angle brackets are written as JSON escapes. They mean the same text, as the fake's clip shows
  // after parsing.
  EXPECT_EQ(log[2].body, R"({"name":{"value":"\u003cIntro\u003e"}})");
  EXPECT_EQ(fake.clip(1, 1)["name"]["value"], "<Intro>");
  EXPECT_EQ(fake.clip(1, 1)["video"]["effects"][0]["name"], "Blur & Glow");
  EXPECT_EQ(fake.clip(1, 1)["video"]["opacity"]["value"], 0.5);
}

TEST(Client, ClipReadsComeBackInThisMachinesPaths) {
  FakeResolume fake(Json::parse(R"({"layers": [{"clips": [
      {"path": "D:\\Media\\12\\a.mov", "audio": true}, {"path": "E:\\other\\b.mov"}]}]})"));
  Client c("127.0.0.1", fake.start());
  // There are two local roots for one remote root. Paths read from Resolume are written with the
  // first, so D:\Media\12\a.mov comes back under Z:\Show.
  c.setPathMap({"Z:\\Show", "\\\\nas\\show"}, "D:\\Media");
  auto clip = c.readClip(Context::background(), 1, 1);
  EXPECT_EQ(clip["video"]["fileinfo"]["path"], "Z:\\Show\\12\\a.mov");
  EXPECT_EQ(clip["audio"]["fileinfo"]["path"], "Z:\\Show\\12\\a.mov");
  // A path outside the remote root is returned as it came.
  EXPECT_EQ(c.readClip(Context::background(), 1, 2)["video"]["fileinfo"]["path"], "E:\\other\\b.mov");
}

TEST(Client, ProductText) {
  EXPECT_EQ(Product{}.string(), "Resolume");
  // The text holds three numbers of the version; the last field is left out.
  EXPECT_EQ((Product{"Arena", 7, 18, 2, 1}).string(), "Arena 7.18.2");
}

}  // namespace
}  // namespace cuebolt::resolume
