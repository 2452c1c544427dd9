/*
 * Tests request routing, client keys and the server's handling of replies, bodies, shutdown and
 * departing clients. Apart from the direct checks of `atOnce` and `clientKey`, a test starts a
 * Served around a small handler, sends requests to its port and compares what comes back. Ordinary
 * exchanges go through `request`; raw sockets are used where the timing of sending or closing
 * matters. Handlers capture the test's local variables by reference, so those are declared before
 * the server and outlive it. Tests that must catch a handler midway wait on atomics it sets.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/httpd.h"
#include "base/mux.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::request;

using test::Served;

// The reply shows both which route won and what its wildcards caught. Parameters are appended in
// the order `params` iterates, which is by key and not by place in the pattern: `{job}/{idx}` on
// `/abc/3` gives "blob idx=3 job=abc". The name is captured by value because the handler outlives
// this call.
Handler says(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.write(out);
  };
}

TEST(Mux, MostSpecificPatternWinsAndOtherMethodsGet405) {
  Mux m;
  m.handle("GET /", says("static"));
  m.handle("GET /{$}", says("page"));
  m.handle("GET /index.html", says("page"));
  m.handle("GET /ui/state", says("state"));
  m.handle("POST /ui/login", says("login"));
  m.handle("GET /api/v1/blob/{job}/{idx}", says("blob"));
  m.handle("GET /debug/pprof/", says("pprof"));
  Served s([&m](ResponseWriter& w, Request& r) { m.serve(w, r); });

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "page"},
      {"GET", "/index.html", 200, "page"},
      {"GET", "/ui/state", 200, "state"},
      {"GET", "/ui/state/x", 200, "static"},
      {"GET", "/ui/login", 200, "static"},  // registered only for POST: the GET prefix serves it
      {"GET", "/api/v1/blob/abc/3", 200, "blob idx=3 job=abc"},
      {"GET", "/api/v1/blob/abc", 200, "static"},
      {"GET", "/debug/pprof/heap", 200, "pprof"},
      {"POST", "/ui/login", 200, "login"},
      {"POST", "/nothing", 405, ""},
      {"POST", "/ui/state", 405, ""},
      {"PUT", "/ui/login", 405, ""},
  };
  for (auto& c : cases) {
    Call call;
    call.method = c.method;
    call.target = c.target;
    auto r = request(s.port(), call);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Bodies are compared only for 200; the empty strings in the 405 rows just fill the field.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
  Call put;
  put.method = "PUT";
  put.target = "/ui/login";
  // Allow gathers the methods of every pattern matching the path, not just the most specific one:
  // `GET /` covers /ui/login as a prefix and brings HEAD with it, and `POST /ui/login` adds POST.
  EXPECT_EQ(request(s.port(), put).headers.get("Allow"), "GET, HEAD, POST");
  Call head;
  head.method = "HEAD";
  head.target = "/ui/state";
  auto r = request(s.port(), head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "5");  // the length GET would send
  EXPECT_EQ(r.body, "");
}

// A route registered to run at once is picked only where it is the route that would
// serve the request: its own method (GET answering HEAD too) and the most specific
// pattern for the path.
TEST(Mux, ARouteRunsAtOnceOnlyWhereItIsTheOneThatServes) {
  // No server is needed, since `atOnce` only looks up the route. /ui/whoami falls to the wildcard
  // that runs at once, while /ui/state has a more specific literal route registered without it.
  // /api/v1/ping/ is not the ping route and falls to `GET /`.
  Mux m;
  m.handle("GET /", says("static"));
  m.handle("GET /api/v1/ping", says("ping"), Runs::AtOnce);
  m.handle("POST /api/v1/ping", says("post"));
  m.handle("GET /ui/{name}", says("ui"), Runs::AtOnce);
  m.handle("GET /ui/state", says("state"));
  struct Case {
    std::string method, path;
    bool atOnce;
  } cases[] = {
      {"GET", "/api/v1/ping", true},   {"HEAD", "/api/v1/ping", true},  {"POST", "/api/v1/ping", false},
      {"PUT", "/api/v1/ping", false},  {"GET", "/api/v1/ping/", false}, {"GET", "/api/v1/ping/x", false},
      {"GET", "/ui/whoami", true},     {"GET", "/ui/state", false},     {"GET", "/", false},
      {"GET", "/api/v1/pin", false},   {"GET", "", false},
  };
  for (auto& c : cases) EXPECT_EQ(m.atOnce(c.method, c.path), c.atOnce) << c.method << " " << c.path;
}

TEST(Mux, ControlCharactersInThePathOrQueryAreRefusedBeforeAnyHandler) {
  Mux m;
  bool reached = false;
  m.handle("GET /files/{name}", [&reached](ResponseWriter& w, Request&) {
    reached = true;
    w.write("served");
  });
  Served s([&m](ResponseWriter& w, Request& r) { m.serve(w, r); });
  // The check has to work on decoded characters, not single bytes. %C2%85 decodes to U+0085, a
  // control character, but the accepted %E1%BB%87 is one letter whose last byte, 0x87, would look
  // like a C1 control if taken alone.
  struct Case {
    const char* why;
    std::string target;
    int status;
  } cases[] = {
      {"plain", "/files/a.mov?name=a.mov&batch=x%20y", 200},
      {"non-ASCII letters", "/files/%C3%A1.mov?name=%E1%BB%87", 200},
      {"NUL in a query value", "/files/a.mov?name=config.json%00.mov", 400},
      {"NUL in a query key", "/files/a.mov?na%00me=x", 400},
      {"line feed in a value", "/files/a.mov?dir=a%0Ab", 400},
      {"DEL in a value", "/files/a.mov?dir=a%7Fb", 400},
      {"C1 control in a value", "/files/a.mov?dir=a%C2%85b", 400},
      {"NUL in a path segment", "/files/a%00.mov", 400},
      {"tab in a path segment", "/files/a%09b", 400},
  };
  for (const auto& c : cases) {
    // Reset for each row, or the flag left by an earlier 200 would make a refused request look as
    // if it had reached the handler.
    reached = false;
    Call call;
    call.target = c.target;
    auto r = request(s.port(), call);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(reached, c.status == 200) << c.why;
    if (c.status == 400) {
      // The refusal text is Vietnamese for "control character"; rewording the server's message
      // breaks this check.
      EXPECT_NE(r.body.find("ký tự điều khiển"), std::string::npos) << c.why << ": " << r.body;
    }
  }
}

// The port and any zone such as %eth0 are dropped. IPv6 keeps its first four groups (64 bits), so
// 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd share a key while 2001:db8:1:3::1 does not.
// Text that is no address comes back unchanged.
TEST(ClientKey, OneIPv4AddressOrOneIPv6Network) {
  struct Case {
    const char* remote;
    const char* key;
  } cases[] = {
      {"192.168.1.20:50000", "192.168.1.20"},
      {"[::ffff:192.168.1.20]:50000", "192.168.1.20"},  // the dual-stack form of IPv4
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},  // the same machine's other address
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
      {"[fe80::1%eth0]:40404", "fe80::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.remote), c.key) << c.remote;
}

TEST(Server, FramesRepliesByLengthOrChunksAndStreamsBodies) {
  Served s([](ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      // Read the body in small pieces: the server must hand it out as it comes.
      std::string got;
      char buf[1000];
      size_t n;
      while ((n = r.read(buf, sizeof buf)) > 0) got.append(buf, n);
      w.write(std::to_string(got.size()) + ":" + got.substr(0, 3));
      return;
    }
    w.header().set("Content-Type", "text/event-stream");
    w.write("a");
    w.flush();  // forces chunked framing
    w.write("b");
  });
  Call echo;
  echo.method = "POST";
  echo.target = "/echo";
  echo.body = std::string(300000, 'x');
  auto r = request(s.port(), echo);
  EXPECT_EQ(r.body, "300000:xxx");
  // "300000:xxx" is 6 + 1 + 3 = 10 bytes. The handler never flushes, so the whole length is known
  // when the headers go out.
  EXPECT_EQ(r.headers.get("Content-Length"), "10");

  auto st = request(s.port(), Call{.target = "/stream"});
  EXPECT_EQ(st.body, "ab");
  EXPECT_EQ(st.headers.get("Transfer-Encoding"), "chunked");
}

TEST(Server, AnEarlyRefusalReachesAClientStillSendingItsBody) {
  Served s([](ResponseWriter& w, Request& r) {
    w.writeHeader(r.path == "/small" ? 200 : 409);
    w.write(r.path);  // answers without reading the body
  });
  Call big;
  big.method = "POST";
  big.target = "/big";
  big.body = std::string(8 << 20, 'x');
  auto r = request(s.port(), big);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "/big");
  // A small unread body is taken in, so the same connection could go on.
  Call small = big;
  small.target = "/small";
  small.body = std::string(1000, 'y');
  EXPECT_EQ(request(s.port(), small).body, "/small");

  // A client that sends its body slower, reading only once it is all sent (as a busy
  // machine's client does): the connection stays until it is done, however long that
  // takes past the reply, so its last bytes meet no reset and the reply is read.
  test::RawSock slow(s.port(), "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
  bool sent = true;
  // 32 pieces of 64 KiB make exactly the 2097152 bytes announced in Content-Length; changing one
  // means changing the other. The loop stops at the first failed send.
  for (int i = 0; i < 32 && sent; ++i) {
    sent = slow.sendAll(std::string(64 << 10, 'z'));
    std::this_thread::sleep_for(60ms);  // 2 s in all
  }
  EXPECT_TRUE(sent) << "the server reset the connection while its client still sent";
  slow.shutdownWrite();
  bool closed = false;
  std::string reply = slow.readAll(20s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 409", 0), 0u) << reply;
  EXPECT_NE(reply.find("/big"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
}

TEST(Server, RefusesOversizedHeadersAndShutdownCutsLongReplies) {
  std::atomic<bool> inHandler{false};
  auto srv = std::make_unique<Served>(
      [&](ResponseWriter& w, Request& r) {
        inHandler = true;
        w.write("start");
        w.flush();
        r.ctx.wait();  // a long event stream ends when the server shuts down
      },
      "127.0.0.1", 0, ServerOptions{.maxHeaderBytes = 1024});
  Call big;
  big.headers = {{"X-Big", std::string(4000, 'y')}};
  EXPECT_EQ(request(srv->port(), big).status, 431);

  std::thread client([port = srv->port()] {
    // Shutdown may cut the reply short and make `request` throw. An exception leaving the thread's
    // function would terminate the whole test program, and the reply itself is not what is tested.
    try {
      request(port, Call{.target = "/events", .timeout = 20s});
    } catch (...) {
    }
  });
  // Shutdown must find the handler already running, or there would be no long reply to cut.
  ASSERT_TRUE(test::eventually([&] { return inHandler.load(); }));
  auto t0 = Clock::now();
  srv->server().shutdown(200ms);
  // The bound is well under the client's 20s time-out, so the test cannot pass merely because the
  // client gave up.
  EXPECT_LT(Clock::now() - t0, 10s);
  client.join();
  srv.reset();
}

TEST(Server, AClientThatGoesAwayEndsItsRequestsContext) {
  std::atomic<int> waiting{0}, ended{0};
  Served s([&](ResponseWriter& w, Request& r) {
    char buf[64];
    // The body is drained first, so that what `wait` then sees is the client leaving and not
    // unread input.
    while (r.read(buf, sizeof buf) > 0) {
    }
    ++waiting;
    r.ctx.wait();
    ++ended;
  });
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"a long poll without a body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a request whose body was read", "POST /pick HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
  };
  int n = 0;
  // Both counters run on across the cases: in case n, `waiting` reaches n while `ended` is still n
  // - 1, which shows that the context stays live as long as the client is connected. Only after
  // the close may `ended` reach n.
  for (const auto& c : cases) {
    ++n;
    test::RawClient client(s.port(), c.request);
    ASSERT_TRUE(test::eventually([&] { return waiting == n; })) << c.what;
    EXPECT_EQ(ended, n - 1) << c.what;
    client.close();
    EXPECT_TRUE(test::eventually([&] { return ended == n; })) << c.what;
  }
}

}  // namespace
}  // namespace cuebolt::http
