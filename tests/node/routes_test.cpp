// The router's guards and replies, asked of a running node as pages, peers and
// strangers would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/httpd.h"
#include "base/mux.h"
#include "harness/harness.h"
#include "harness/served.h"
#include "node/api/routes.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"

namespace cuebolt::test {
namespace {

// A node whose configuration has a guest password record, so the test can sign a
// guest session with the node's own key.
class RoutesTest : public ::testing::Test {
 protected:
  // The configuration is written before the node process starts, because the process reads it from
  // the same folder.
  void SetUp() override {
    {
      // The inner scope ends the store's life before the process opens the folder, so two holders
      // of the configuration do not overlap.
      auto store = node::loadConfig(dir.path());
      store->update([](node::Config& c) {
        c.guestPass = "guest-record";
        c.group = "Crew";
      });
      // Copied after the update: a session token is bound to the password record, so a token
      // signed from an earlier copy would not fit the node's.
      cfg = store->get();
    }
    proc = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
    port = proc->port();
  }

  // A caller on loopback that names another host: no operator role from loopback.
  Reply stranger(const std::string& method, const std::string& target, bool pageHeader,
                 const std::string& cookie = "") {
    // The connection still comes from loopback; the foreign Host header alone costs the caller the
    // operator role.
    Call c;
    c.method = method;
    c.target = target;
    c.hostHeader = "evil.example";
    if (pageHeader) c.headers.emplace_back("X-Cbt-UI", "1");
    if (!cookie.empty()) c.headers.emplace_back("Cookie", "cbts=" + cookie);
    return request(port, c);
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the process
  // that works in it.
  TempDir dir;
  node::Config cfg;
  std::unique_ptr<NodeProcess> proc;
  int port = 0;
};

TEST_F(RoutesTest, PageGuardsSettleTheRoleBeforeThePageHeader) {
  // Signed at the real time, since the node process checks the expiry against its own clock; 60 s
  // covers the whole table.
  std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  // `op` picks the caller: true asks as this machine, false goes through stranger(), the only path
  // that uses `cookie`. The first row lacks both role and header and expects 401, so the role is
  // settled first. For an operator without the header, GET passes while HEAD and POST get 403.
  struct Case {
    std::string method, target;
    bool op, header;
    std::string cookie;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/ui/privacy", false, false, "", 401, "cần nhập mật khẩu"},
      {"POST", "/ui/privacy", false, true, "", 401, "cần nhập mật khẩu"},
      {"POST", "/ui/privacy", false, true, guest, 403, "máy khách chỉ được thay file"},
      {"POST", "/ui/privacy", false, true, "forged.token", 401, "cần nhập mật khẩu"},
      {"POST", "/ui/privacy", true, false, "", 403, "thiếu header"},
      {"HEAD", "/ui/logs", true, false, "", 403, ""},
      {"GET", "/ui/logs", true, false, "", 200, ""},
      {"POST", "/ui/privacy", true, true, "", 200, ""},
  };
  for (auto& k : cases) {
    Reply r;
    if (k.op) {
      Call c;
      c.method = k.method;
      c.target = k.target;
      if (k.header) c.headers.emplace_back("X-Cbt-UI", "1");
      r = request(port, c);
    } else {
      r = stranger(k.method, k.target, k.header, k.cookie);
    }
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << " op=" << k.op << " cookie=" << k.cookie;
    // An empty `error` skips the body check: a HEAD reply has no body to parse, and the 200 rows
    // carry no error.
    if (!k.error.empty()) {
      EXPECT_EQ(r.json()["error"], k.error) << k.method << " " << k.target;
    }
  }
  auto ok = pagePost(port, "/ui/privacy", "{}");
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
}

TEST_F(RoutesTest, PeerRoutesDemandTheGroupByteForByteButPingDoesNot) {
  // "crew" differs from the configured "Crew" only in case, which is enough for a refusal; a
  // request with no group at all is refused with the same status.
  EXPECT_EQ(peerGet(port, "/api/v1/relay/j/0", "crew").status, 403);
  EXPECT_EQ(peerGet(port, "/api/v1/relay/j/0", "crew").json()["error"], "khác mã nhóm Cuebolt");
  EXPECT_EQ(get(port, "/api/v1/relay/j/0").status, 403);
  // The right group gets past the guard, so this 404 is the route's own answer and not a refusal.
  auto relay = peerGet(port, "/api/v1/relay/j/0", "Crew");
  EXPECT_EQ(relay.status, 404);
  EXPECT_EQ(relay.json()["error"], "Cuebolt 1.7: không chuyển tiếp — nhận thẳng từ máy gửi");
  EXPECT_EQ(get(port, "/api/v1/ping").status, 200);
}

TEST_F(RoutesTest, UnknownMethodsGet405AndOtherGetPathsThePage) {
  Call post;
  post.method = "POST";
  post.target = "/nothing";
  EXPECT_EQ(request(port, post).status, 405);
  // A path that does exist for GET refuses POST with the same 405, and names the methods it takes.
  post.target = "/ui/logs";
  auto r = request(port, post);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD");
  auto page = get(port, "/some/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(get(port, "/debug/pprof/").status, 200);  // loopback may profile
}

TEST_F(RoutesTest, LogRouteServesNumberedLinesAfterAGivenOne) {
  auto all = get(port, "/ui/logs?after=0").json();
  ASSERT_GE(all["lines"].size(), 1u);
  EXPECT_EQ(all["lines"][0]["n"], 1);
  EXPECT_EQ(all["dir"], (dir / "logs").string());
  // `after` is exclusive: asking after the last number seen returns nothing, as long as the
  // requests themselves add no log lines.
  auto none = get(port, "/ui/logs?after=" + std::to_string(all["lines"].back()["n"].get<int>())).json();
  EXPECT_TRUE(none["lines"].empty());
  EXPECT_EQ(get(port, "/ui/logs?after=x").json()["lines"].size(), all["lines"].size());  // unparsable = 0
}

// Profiling is for tools on this machine, under the same Host rule as the operator
// role, and a profile run is short and alone: none can hold server threads for long.
TEST_F(RoutesTest, ProfilingIsForThisMachineOnlyAndOneShortRunAtATime) {
  for (const char* target : {"/debug/pprof/", "/debug/pprof/profile?seconds=1"}) {
    auto r = stranger("GET", target, false);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.json()["error"], "chỉ dùng trên máy này") << target;
  }
  // 0 and 31 lie just outside the range 1 to 30. Text that is no number is refused here, unlike
  // the log route's `after`, which falls back to 0.
  for (const char* seconds : {"0", "31", "600", "x"}) {
    auto r = get(port, std::string("/debug/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(r.status, 400) << seconds;
    EXPECT_EQ(r.json()["error"], "seconds phải là số giây từ 1 đến 30") << seconds;
  }

  constexpr int kCallers = 4;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is moved meanwhile.
  std::vector<Reply> replies(kCallers);
  {
    // The jthreads join at the end of this scope, so all replies are complete before they are
    // counted.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        // An exception leaving a thread's function would end the whole test program, so its text
        // is kept in the reply instead.
        try {
          // Four seconds keep the first run going while the other callers arrive; with a very
          // short run a late caller could start a second one.
          replies[i] = get(port, "/debug/pprof/profile?seconds=4");
        } catch (const std::exception& e) {
          replies[i].body = e.what();
        }
      });
  }
  int ran = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ran;
      EXPECT_NE(r.body.find("CPU ticks per thread over 4 s"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.json()["error"], "đang đo một lần khác — thử lại sau ít giây");
    }
  }
  EXPECT_EQ(ran, 1);
}

TEST_F(RoutesTest, StatsKeepTheirRecordsFieldOrder) {
  auto r = get(port, "/ui/stats");
  ASSERT_EQ(r.status, 200);
  // The order check rests on OJson keeping members as they were sent; a type that sorts its keys
  // would hide a change.
  auto j = OJson::parse(r.body);
  std::vector<std::string> keys, resKeys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"goroutines", "heapMB", "busy", "res"}));
  for (auto& [k, v] : j["res"].items()) resKeys.push_back(k);
  ASSERT_GE(resKeys.size(), 4u);
  // Only the first four fields are pinned, and more may follow; the size check above keeps
  // `begin() + 4` inside the vector.
  EXPECT_EQ(std::vector<std::string>(resKeys.begin(), resKeys.begin() + 4),
            (std::vector<std::string>{"enabled", "online", "product", "target"}));
}

// A request whose body is the given bytes, handed out in small pieces.
http::Request withBody(const std::string& body, size_t* consumed) {
  http::Request r;
  // The body is captured by value and lives with the request, but `consumed` points at the
  // caller's counter, which must outlive the reads.
  r.bodyReader = [body, consumed](char* buf, size_t n) {
    // At most 700 bytes per call, so a reader has to loop; once the body is used up this gives 0,
    // the end of input.
    size_t k = std::min({n, body.size() - *consumed, size_t(700)});
    std::memcpy(buf, body.data() + *consumed, k);
    *consumed += k;
    return k;
  };
  return r;
}

TEST(ReadJSON, OneValueWithinTheLimitAndNothingBeyondIt) {
  std::string value = R"({"addr":"10.0.0.9:41000","pad":")" + std::string(60, 'p') + R"("})";
  // The value takes 94 bytes and the filler brings the body to 5000, so the 4096 limit falls among
  // the x's, after the value is complete.
  std::string fits = value + std::string(5000 - value.size(), 'x');  // trailing bytes are never examined
  // 4210 bytes in all: the limit cuts the string open before its closing quote.
  std::string past = R"({"pad":")" + std::string(4200, 'p') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"value ends before the limit", fits, true},
      {"value runs past the limit", past, false},
      {"empty body", "", false},
      {"malformed", "{\"addr\":", false},
  };
  for (auto& c : cases) {
    size_t consumed = 0;
    auto r = withBody(c.body, &consumed);
    if (c.ok) {
      Json j = node::readJSON(r, 4096);
      EXPECT_EQ(j["addr"], "10.0.0.9:41000") << c.name;
    } else {
      try {
        node::readJSON(r, 4096);
        ADD_FAILURE() << c.name;
      } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400) << c.name;
        EXPECT_EQ(e.text(), "sai định dạng") << c.name;
      }
    }
    // Holds for the good case too: 5000 bytes are on offer, yet no more than 4096 may be taken.
    EXPECT_LE(consumed, 4096u) << c.name;
  }
}

TEST(RecoverMW, FaultIsAnswered500InPlainTextLoggedOnceAndTheServerGoesOn) {
  TempDir d;
  node::Logger log(d.path().string(), false);
  http::Mux m;
  m.handle("GET /boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  m.handle("GET /err", [](http::ResponseWriter&, http::Request&) { throw Error("không có file này", 404); });
  m.handle("GET /fine", [](http::ResponseWriter& w, http::Request&) { w.write("fine"); });
  Served srv(node::recoverMW(log, [&m](http::ResponseWriter& w, http::Request& r) { m.serve(w, r); }));
  const int port = srv.port();
  auto boom = get(port, "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(boom.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(boom.body, "{\"error\":\"lỗi nội bộ\"}\n");
  // Read before the next requests, so the single line can only come from /boom.
  auto lines = log.since(0, 800);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  // Only the start of the message is pinned: request, exception text and a line break; what
  // follows is left open.
  EXPECT_EQ(lines[0].msg.rfind("lỗi xử lý GET /boom: boom\n", 0), 0u) << lines[0].msg;
  auto err = get(port, "/err");
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "{\"error\":\"không có file này\"}\n");
  EXPECT_EQ(get(port, "/fine").body, "fine");
}

// A client that stops reading (a phone leaving the Wi-Fi) is no fault of the node:
// its reply ends at the server's write idle time with one plain line, not an
// internal error with a stack trace.
TEST(RecoverMW, AClientThatStopsReadingEndsItsReplyWithOnePlainLine) {
  TempDir d;
  node::Logger log(d.path().string(), false);
  Served srv(
      node::recoverMW(log,
                      [](http::ResponseWriter& w, http::Request&) {
                        const std::string piece(1 << 20, 'x');
                        // 64 pieces of 1 MiB make 67108864 bytes, the length announced here and
                        // far more than a connection normally buffers, so the writes must wait for
                        // the client.
                        w.header().set("Content-Length", std::to_string(int64_t{64} << 20));
                        for (int i = 0; i < 64; ++i) w.write(piece);
                      }),
      "127.0.0.1", 0, http::ServerOptions{.writeIdleTimeout = 300ms});
  // Sends the request and reads nothing. It stays in scope to the end of the test, so the
  // connection ends through the 300 ms idle time and not because the client closed it.
  RawClient gone(srv.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<node::LogLine> lines;
  // The condition also fills `lines`, so the checks below look at the very snapshot that ended the
  // wait.
  ASSERT_TRUE(eventually([&] { return !(lines = log.since(0, 800)).empty(); }, 30s));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_NE(lines[0].msg.find(" ngắt kết nối (GET /big): "), std::string::npos) << lines[0].msg;
  EXPECT_EQ(lines[0].msg.find('\n'), std::string::npos) << lines[0].msg;
}

}  // namespace
}  // namespace cuebolt::test
