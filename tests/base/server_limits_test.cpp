// The server's threads, descriptors and time stay bounded whatever clients do.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/httpd.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::eventually;
using test::request;
using test::Served;
using test::threadCount;

// A raw client connection that sends what it is told and reads with a time limit.
using Sock = test::RawSock;

TEST(ServerLimits, IdleAndSlowConnectionsDoNotKeepANewClientWaiting) {
  // More handler threads than the quick refusals below need at once, far fewer than
  // the slow clients: a slow client that held a thread would leave none free. No
  // connection of the crowd times out during the test: a newcomer is served because
  // one was pushed out for it, not because their time ran out. The newcomers' time
  // limit is for a hang: under Wine on a loaded machine the server took up to 12 s
  // to work through the crowd before the first of them.
  ServerOptions o{.headerTimeout = 300s, .idleTimeout = 300s, .bodyIdleTimeout = 300s, .bodyRateGrace = 300s,
                  .maxConns = 64, .maxHandlers = 32};
  Served s(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/refuse") {  // answers without reading the body, as a guard does
          w.writeHeader(403);
          return;
        }
        w.write(std::to_string(r.readUpTo(1 << 20).size()));
      },
      "127.0.0.1", 0, o);
  const int fds0 = test::openHandles();
  const int threads0 = threadCount();

  std::vector<std::unique_ptr<Sock>> clients;
  const std::string bigHead = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n";
  for (int i = 0; i < 150; ++i) clients.push_back(std::make_unique<Sock>(s.port()));  // idle after connect
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Sock>(s.port(), "GET / HTTP/1.1\r\nHo"));
  for (int i = 0; i < 100; ++i)  // a small body that stops coming
    clients.push_back(std::make_unique<Sock>(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nab"));
  for (int i = 0; i < 20; ++i)  // a large body refused early, then trickled
    clients.push_back(std::make_unique<Sock>(s.port(), bigHead + std::string(100000, 'x')));
  const int nClients = static_cast<int>(clients.size());

  for (int i = 0; i < 3; ++i) {
    auto r = request(s.port(), Call{.method = "POST", .target = "/form", .body = "hello", .timeout = 120s});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5");
  }
  // The connection that waited longest made room for newcomers.
  bool closed = false;
  clients.front()->readAll(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LE(test::openHandles() - fds0 - nClients, static_cast<int>(o.maxConns) + 2);
  EXPECT_LE(threadCount() - threads0, static_cast<int>(o.maxHandlers));

  clients.clear();
  EXPECT_TRUE(eventually([&] { return test::openHandles() <= fds0; }, 20s))
      << test::openHandles() << " descriptors open, " << fds0 << " before";
}

TEST(ServerLimits, ABodyThatStopsComingEndsAfterTheIdleDeadline) {
  struct Outcome {
    std::mutex mu;
    bool done = false;
    bool timedOut = false;
  };
  auto outcome = std::make_shared<Outcome>();
  Served s(
      [outcome](ResponseWriter& w, Request& r) {
        try {
          r.readUpTo(10 << 20);
          w.write("read");
        } catch (const Error& e) {
          std::lock_guard g(outcome->mu);
          outcome->done = true;
          outcome->timedOut = e.timeout();
          throw;
        }
      },
      "127.0.0.1", 0, ServerOptions{.bodyIdleTimeout = 300ms});

  // A large body streams to the handler: its read fails.
  Sock upload(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 'x'));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(outcome->mu);
    return outcome->done;
  }, 10s));
  EXPECT_TRUE(outcome->timedOut);
  bool closed = false;
  upload.readAll(5s, &closed);
  EXPECT_TRUE(closed);

  // A small body is gathered before any handler runs: the client is told.
  Sock form(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  auto reply = form.readAll(10s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_TRUE(closed);
}

// A body that keeps coming a byte at a time, never silent for the idle time, still
// ends once it falls under the minimum rate: in a handler's read and while it is
// gathered before any handler runs.
TEST(ServerLimits, ABodyTrickledUnderTheMinimumRateEnds) {
  std::atomic<int> outcome{0};  // 1 read whole, 2 client gone on time, 3 other
  Served s(
      [&](ResponseWriter& w, Request& r) {
        try {
          r.readUpTo(10 << 20);
          outcome = 1;
        } catch (const Error& e) {
          outcome = e.is(ErrClientGone) && e.timeout() ? 2 : 3;
          throw;
        }
        w.write("read");
      },
      "127.0.0.1", 0, ServerOptions{.bodyIdleTimeout = 60s, .bodyMinRate = 1 << 20, .bodyRateGrace = 500ms});
  Sock upload(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
  Sock form(s.port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      upload.send("x");
      form.send("x");
      std::this_thread::sleep_for(100ms);  // the sender's pace
    }
  });
  EXPECT_TRUE(eventually([&] { return outcome != 0; }, 20s));
  EXPECT_EQ(outcome.load(), 2);
  bool closed = false;
  auto reply = form.readAll(20s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  stop = true;
  trickle.join();
}

// The requests answered at once are answered on the I/O thread, so even while every
// handler thread is taken; other requests wait for that thread.
TEST(ServerLimits, ARequestAnsweredAtOnceNeedsNoHandlerThread) {
  std::atomic<bool> holding{false}, release{false};
  ServerOptions o{.maxHandlers = 1};
  o.answerAtOnce = [](std::string_view method, const std::string& path) {
    return (method == "GET" || method == "HEAD") && path == "/alive";
  };
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding = true;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok " + r.path);
      },
      "127.0.0.1", 0, o);
  Sock held(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Picked by method and decoded path; the query plays no part.
  for (const char* target : {"/alive", "/alive?x=1", "/%61live"}) {
    auto r = request(s.port(), Call{.target = target, .timeout = 5s});
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.body, "ok /alive") << target;
  }
  // Kept alive, a connection gets one answer after another.
  Sock twice(s.port(), "GET /alive HTTP/1.1\r\nHost: x\r\n\r\nGET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  auto until = Clock::now() + 10s;
  while (Clock::now() < until && got.find("ok /alive", got.find("ok /alive") + 1) == std::string::npos)
    got += twice.readAll(100ms);
  EXPECT_NE(got.find("ok /alive", got.find("ok /alive") + 1), std::string::npos) << got;
  // Not picked: on the handler thread, once it is free.
  Sock other(s.port(), "POST /alive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(other.readAll(300ms), "");
  release = true;
  auto reply = other.readAll(10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("ok /alive"), std::string::npos) << reply;
}

// Connections are dealt out over the I/O threads in turn, so a request that holds
// up its I/O thread (one answered at once that takes long) holds up only the
// clients of that thread: the next connection is another's, and is answered.
TEST(ServerLimits, ABusyIOThreadHoldsUpOnlyItsOwnClients) {
  std::atomic<bool> holding{false}, release{false};
  ServerOptions o{.maxHandlers = 4, .ioThreads = 2};
  o.answerAtOnce = [](std::string_view method, const std::string&) { return method == "GET"; };
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          holding = true;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok " + r.path);
      },
      "127.0.0.1", 0, o);
  Sock held(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto r = request(s.port(), Call{.target = "/quick", .timeout = 5s});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "ok /quick");
  release = true;
  auto reply = held.readAll(10s);
  EXPECT_NE(reply.find("ok /hold"), std::string::npos) << reply;
}

// More clients at once than handler threads, below the connection cap: a request
// that finds every thread taken waits for one and is answered, never refused.
TEST(ServerLimits, ARequestFindingEveryThreadTakenWaitsForOne) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok " + r.path);
      },
      "127.0.0.1", 0, ServerOptions{.maxConns = 64, .maxHandlers = 2});
  std::vector<std::unique_ptr<Sock>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::make_unique<Sock>(s.port(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return holding == 2; }));
  std::vector<std::unique_ptr<Sock>> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.push_back(std::make_unique<Sock>(s.port(), "GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // While every thread is held, nobody is answered (a refusal would come at once).
  for (auto& w : waiting) EXPECT_EQ(w->readAll(50ms), "");
  release = true;
  for (auto& w : waiting) {
    auto reply = w->readAll(10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("ok /later"), std::string::npos) << reply;
  }
  for (auto& h : held) EXPECT_EQ(h->readAll(10s).rfind("HTTP/1.1 200", 0), 0u);
}

// One client holding its share of threads gets 503 for more; other clients are
// still served.
TEST(ServerLimits, OneClientCannotTakeEveryHandlerThread) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok");
      },
      "127.0.0.1", 0, ServerOptions{.maxHandlers = 4, .maxHandlersPerClient = 2, .capLoopback = true});
  std::vector<std::unique_ptr<Sock>> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<Sock>());
    ASSERT_TRUE(greedy.back()->connectFrom("127.0.0.2", s.port()));
    greedy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return holding >= 2; }));
  int refused = 0;
  for (auto& g : greedy)
    if (g->readAll(2s).rfind("HTTP/1.1 503", 0) == 0) ++refused;
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(holding.load(), 2);

  auto other = request(s.port(), Call{.target = "/x", .timeout = 5s});
  EXPECT_EQ(other.status, 200) << other.body;
  release = true;
}

// A machine with many addresses is one client per address: the share of each
// standing of callers holds them all together, and the callers of another standing
// keep theirs.
TEST(ServerLimits, EachStandingOfCallersKeepsItsOwnShareOfThreads) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  ServerOptions o{.maxHandlers = 8, .maxHandlersPerClient = 8, .capLoopback = true};
  o.maxHandlersOutsiders = 3;
  o.maxHandlersPeers = 2;
  o.maxHandlersSessions = 2;
  o.standing = [](const std::string& remote, std::string_view cookies) {
    if (remote.rfind("127.0.0.9:", 0) == 0) return ServerOptions::Standing::Peer;
    if (cookies.find("s=1") != std::string_view::npos) return ServerOptions::Standing::Session;
    return ServerOptions::Standing::Outsider;
  };
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          ++holding;
          eventually([&] { return release.load(); }, 30s);
        }
        w.write("ok");
      },
      "127.0.0.1", 0, o);
  auto from = [&](const std::string& ip, const std::string& path, const std::string& cookie = "") {
    auto c = std::make_unique<Sock>();
    EXPECT_TRUE(c->connectFrom(ip.c_str(), s.port()));
    c->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
            "Connection: close\r\n\r\n");
    return c;
  };
  // Six outsiders, each at an address of its own: three are served, three refused.
  std::vector<std::unique_ptr<Sock>> crowd;
  for (int i = 2; i < 8; ++i) crowd.push_back(from("127.0.0." + std::to_string(i), "/hold"));
  ASSERT_TRUE(eventually([&] { return holding >= 3; }));
  int refused = 0;
  for (auto& c : crowd)
    if (c->readAll(2s).rfind("HTTP/1.1 503", 0) == 0) ++refused;
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(from("127.0.0.8", "/x")->readAll(5s).rfind("HTTP/1.1 503", 0), 0u) << "another outsider";
  // A peer and a signed-in page (at an outsider's very address) are still served,
  // each up to its own share.
  EXPECT_EQ(from("127.0.0.9", "/x")->readAll(5s).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(from("127.0.0.2", "/x", "a=b; s=1")->readAll(5s).rfind("HTTP/1.1 200", 0), 0u);
  std::vector<std::unique_ptr<Sock>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(from("127.0.0.9", "/hold"));
  ASSERT_TRUE(eventually([&] { return holding >= 5; }));
  refused = 0;
  for (auto& c : peers)
    if (c->readAll(2s).rfind("HTTP/1.1 503", 0) == 0) ++refused;
  EXPECT_EQ(refused, 1) << "the peers' share is theirs alone, and no more";
  release = true;
  for (auto& c : crowd) c->readAll(5s);
  // The shares are given back as requests end.
  EXPECT_TRUE(eventually([&] { return from("127.0.0.8", "/x")->readAll(5s).rfind("HTTP/1.1 200", 0) == 0; }, 10s));
}

// A server whose "/events" requests are handed over as streams, kept here for the
// test to send on; any other path answers "ok".
class StreamServer {
 public:
  explicit StreamServer(ServerOptions o, Duration keepAlive = Duration::zero())
      : keepAlive_(keepAlive),
        srv_(
            [this](ResponseWriter& w, Request& r) {
              if (r.path != "/events") return w.write("ok");
              std::shared_ptr<Stream> s;
              try {
                s = w.stream({.keepAlive = keepAlive_, .keepAliveBytes = "ping\n"});
              } catch (const Error& e) {
                w.writeHeader(e.status());
                return w.write(e.text());
              }
              ASSERT_TRUE(s);
              {
                std::lock_guard g(mu_);
                streams_.push_back(s);
              }
              s->send("open\n");
            },
            "127.0.0.1", 0, std::move(o)) {}

  int port() { return srv_.port(); }
  size_t opened() {
    std::lock_guard g(mu_);
    return streams_.size();
  }
  std::shared_ptr<Stream> stream(size_t i) {
    std::lock_guard g(mu_);
    return streams_.at(i);
  }
  // Sends to every stream; how many took it.
  int sendAll(const std::string& bytes) {
    std::lock_guard g(mu_);
    int n = 0;
    for (auto& s : streams_) n += s->send(bytes) ? 1 : 0;
    return n;
  }

 private:
  const Duration keepAlive_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  Served srv_;
};

const std::string kEventsRequest = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

// Reads until `want` has arrived (true), or the connection closed or the time ran out.
bool readUntil(Sock& s, std::string& got, std::string_view want, Duration limit = 10s) {
  auto until = Clock::now() + limit;
  while (got.find(want) == std::string::npos) {
    bool closed = false;
    got += s.readAll(std::chrono::milliseconds(50), &closed);
    if (got.find(want) != std::string::npos) break;
    if (closed || Clock::now() > until) return false;
  }
  return true;
}

// Streams hold no handler thread: with many more open than there are threads,
// other requests are answered, and every stream still carries what is sent to it,
// the keep-alive included.
TEST(ServerStreams, MoreStreamsThanHandlerThreadsLeaveTheServerAnswering) {
  StreamServer s(ServerOptions{.maxHandlers = 4}, 200ms);
  constexpr size_t kStreams = 20;
  std::vector<std::unique_ptr<Sock>> clients;
  std::vector<std::string> got(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<Sock>(s.port(), kEventsRequest));
    ASSERT_TRUE(readUntil(*clients[i], got[i], "open\n")) << "stream " << i << ": " << got[i];
  }
  EXPECT_EQ(s.opened(), kStreams);
  for (int i = 0; i < 3; ++i) {
    auto r = request(s.port(), Call{.target = "/x", .timeout = 5s});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(s.sendAll("news\n"), static_cast<int>(kStreams));
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(readUntil(*clients[i], got[i], "news\n")) << "stream " << i << ": " << got[i];
    EXPECT_TRUE(readUntil(*clients[i], got[i], "ping\n")) << "stream " << i << ": " << got[i];
    EXPECT_NE(got[i].find("Transfer-Encoding: chunked"), std::string::npos) << got[i];
  }
}

// HEAD gets the headers its GET gets and no body, whatever the handler does: write,
// flush as it goes, send a file, or hand the reply over as a stream. A stream is
// not handed over for it (the handler gets one that has ended, and its end is told
// at once), and the connection goes on to its next request.
TEST(ServerStreams, AHeadRequestGetsTheHeadersOfItsGetAndNoBody) {
  auto file = std::filesystem::temp_directory_path() / ("cbt-head-" + newId());
  {
    std::ofstream(file) << std::string(3000, 'f');
  }
  std::atomic<int> ended{0}, streamsLeftEnded{0};
  Served s([&](ResponseWriter& w, Request& r) {
    w.header().set("X-Kind", r.path);
    if (r.path == "/plain") return w.write("hello");
    if (r.path == "/flushed") {
      w.write("a");
      w.flush();
      return w.write("b");
    }
    if (r.path == "/file") {
      w.header().set("Content-Length", "3000");
      int fd = test::openForReading(file);
      w.sendFile(fd, 0, 3000);
      test::closeFile(fd);
      return;
    }
    if (r.path == "/events") {
      w.header().set("Content-Type", "text/event-stream");
      auto st = w.stream({.onEnd = [&] { ++ended; }});
      ASSERT_TRUE(st);
      if (r.method == "HEAD" && st->ended() && !st->send("open\n")) ++streamsLeftEnded;
      if (r.method == "GET") st->send("open\n");
      return;
    }
    w.write("ok " + r.path);
  });
  auto headBlock = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); };
  for (const char* path : {"/plain", "/flushed", "/file", "/events"}) {
    // The GET's headers (the stream's without its first bytes).
    Sock get(s.port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    ASSERT_TRUE(readUntil(get, got, "\r\n\r\n")) << path;
    const std::string want = headBlock(got);

    Sock head(s.port(), std::string("HEAD ") + path +
                            " HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string reply = head.readAll(10s, &closed);
    EXPECT_TRUE(closed) << path;
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << reply;
    EXPECT_EQ(headBlock(reply), want) << path;
    // No body: the next reply follows the headers at once.
    EXPECT_EQ(reply.substr(headBlock(reply).size()).rfind("HTTP/1.1 200", 0), 0u) << path << ": " << reply;
    EXPECT_NE(reply.find("ok /after"), std::string::npos) << path << ": " << reply;
  }
  // On HTTP/1.0 a stream's end is its connection's: no length is named, and the
  // connection closes after the headers.
  Sock http10(s.port(), "HEAD /events HTTP/1.0\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string reply = http10.readAll(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\r\n\r\n") + 4, reply.size()) << reply;

  EXPECT_EQ(streamsLeftEnded.load(), 2);
  // Each HEAD's end was told; the GET's stream ends once its client has gone.
  EXPECT_TRUE(eventually([&] { return ended == 3; })) << ended;
  std::filesystem::remove(file);
}

// A stream whose client reads nothing ends, once too much waits for it or once it
// took nothing for the write time-out; the stream of a client that reads goes on.
TEST(ServerStreams, AStreamWhoseClientStopsReadingEnds) {
  struct Case {
    const char* what;
    size_t maxQueued;
    Duration writeTimeout;
  } cases[] = {
      {"too much queued", 256 * 1024, 60s},
      {"nothing taken in time", 256 << 20, 300ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamServer s(ServerOptions{.streamMaxQueued = c.maxQueued, .streamWriteTimeout = c.writeTimeout});
    Sock reader(s.port(), kEventsRequest);
    std::string got;
    ASSERT_TRUE(readUntil(reader, got, "open\n"));
    Sock stalled;
    stalled.setReceiveBuffer(4096);  // fills sooner
    ASSERT_TRUE(stalled.connect(s.port()));
    stalled.send(kEventsRequest);
    ASSERT_TRUE(eventually([&] { return s.opened() == 2; }));
    auto slow = s.stream(1), fast = s.stream(0);

    std::atomic<bool> stop{false};
    std::atomic<size_t> read{0};
    std::thread drain([&] {
      while (!stop) read += reader.readAll(std::chrono::milliseconds(20)).size();
    });
    const std::string piece(64 * 1024, 'x');
    // The reader gets its next piece once it took the last: on a busy machine its
    // thread may lag, and a reader that keeps up is what this stream stands for.
    size_t toFast = 0;
    bool ended = eventually(
        [&] {
          if (slow->send(piece) && read.load() >= toFast && fast->send(piece)) toFast += piece.size();
          return slow->ended();
        },
        30s);
    stop = true;
    drain.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(fast->ended());
    EXPECT_GT(read.load(), 0u);
    // The stalled client finds its connection closed once it reads.
    bool closed = false;
    while (!closed && !stalled.readAll(5s, &closed).empty()) {
    }
    EXPECT_TRUE(closed);
    got.clear();
    EXPECT_TRUE(fast->send("still here\n"));
    EXPECT_TRUE(readUntil(reader, got, "still here\n"));
  }
}

// One client's streams are capped: its newcomer ends its own oldest stream, not
// another client's; over the cap of all streams a newcomer is refused with 503.
TEST(ServerStreams, AClientsNewStreamOverItsShareEndsItsOldest) {
  StreamServer s(ServerOptions{.capLoopback = true, .maxStreams = 4, .maxStreamsPerClient = 2});
  struct Open {
    const char* from;
    std::unique_ptr<Sock> sock;
    std::string got;
  };
  std::vector<Open> opens;
  auto open = [&](const char* from) {
    opens.push_back({from, std::make_unique<Sock>(), {}});
    auto& o = opens.back();
    ASSERT_TRUE(o.sock->connectFrom(from, s.port()));
    o.sock->send(kEventsRequest);
    ASSERT_TRUE(readUntil(*o.sock, o.got, "open\n")) << from << ": " << o.got;
  };
  open("127.0.0.2");
  open("127.0.0.3");
  open("127.0.0.2");
  open("127.0.0.2");  // over its share: the first one of 127.0.0.2 ends
  bool closed = false;
  while (!closed && !opens[0].sock->readAll(5s, &closed).empty()) {
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(eventually([&] { return s.stream(0)->ended(); }));
  for (size_t i = 1; i < opens.size(); ++i) {
    EXPECT_FALSE(s.stream(i)->ended()) << i;
    EXPECT_TRUE(s.stream(i)->send("alive\n")) << i;
    EXPECT_TRUE(readUntil(*opens[i].sock, opens[i].got, "alive\n")) << i << " from " << opens[i].from;
  }

  open("127.0.0.4");  // the fourth stream in all
  Sock refused;
  ASSERT_TRUE(refused.connectFrom("127.0.0.5", s.port()));
  refused.send(kEventsRequest);
  std::string reply;
  readUntil(refused, reply, "\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_EQ(s.opened(), 5u);
}

}  // namespace
}  // namespace cuebolt::http
