// The page files as the node serves them: which page each caller gets, hand-off
// links, the headers every answer carries, ranges and HEAD.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/harness.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
std::string pageFile(const std::string& name) { return fileText(std::string(CUEBOLT_PAGE_DIR) + "/" + name); }

bool isHTML(const Reply& r) { return r.headers.get("Content-Type") == "text/html; charset=utf-8"; }

// Every HTML answer refuses framing and referrers; every answer says nosniff.
void expectGuarded(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
  if (isHTML(r)) {
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << what;
  }
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = node::loadConfig(dir.path());
      store->update([](node::Config& c) { c.guestPass = "guest-record"; });
      cfg = store->get();
    }
    proc = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
    port = proc->port();
  }
  // A caller on loopback that names another host gets no operator role.
  Reply stranger(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                 const std::string& method = "GET") {
    Call c;
    c.method = method;
    c.target = target;
    c.hostHeader = "studio.example";
    c.headers = std::move(headers);
    return request(port, c);
  }

  TempDir dir;
  node::Config cfg;
  std::unique_ptr<NodeProcess> proc;
  int port = 0;
};

TEST_F(PagesTest, EachCallerGetsThePageOfItsRoleWithTheHeadersOfAPage) {
  const std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  struct Case {
    std::string what;
    Reply reply;
    std::string file;
  };
  std::vector<Case> cases = {
      {"operator /", get(port, "/"), "index.html"},
      {"operator /index.html", get(port, "/index.html"), "index.html"},
      {"guest /", stranger("/", {{"Cookie", "cbts=" + guest}}), "guest.html"},
      {"guest /index.html", stranger("/index.html", {{"Cookie", "cbts=" + guest}}), "guest.html"},
      {"nobody /", stranger("/"), "login.html"},
      {"bad cookie /", stranger("/", {{"Cookie", "cbts=nonsense"}}), "login.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 200) << c.what;
    EXPECT_EQ(c.reply.body, pageFile(c.file)) << c.what;
    EXPECT_TRUE(isHTML(c.reply)) << c.what;
    EXPECT_EQ(c.reply.headers.get("Cache-Control"), "no-store") << c.what;
    expectGuarded(c.reply, c.what);
  }
  // HEAD: the headers of the page the role gets, no body.
  Call head;
  head.method = "HEAD";
  head.hostHeader = "studio.example";
  auto h = request(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(pageFile("login.html").size()));
  expectGuarded(h, "HEAD /");
}

TEST_F(PagesTest, FilesByNameAndTheOperatorPageForAnyOtherPath) {
  struct Case {
    std::string target, type, file;
  };
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "app.js"},
      {"/common.js", "text/javascript; charset=utf-8", "common.js"},
      {"/app.css", "text/css; charset=utf-8", "app.css"},
      {"/logo.png", "image/png", "logo.png"},
      {"/guest.html", "text/html; charset=utf-8", "guest.html"},
      {"/login.html", "text/html; charset=utf-8", "login.html"},
      {"/x/../guest.js", "text/javascript; charset=utf-8", "guest.js"},
      {"/scripts/app.js", "text/html; charset=utf-8", "index.html"},
      {"/nothing-here", "text/html; charset=utf-8", "index.html"},
      {"/..%2f..%2fetc%2fpasswd", "text/html; charset=utf-8", "index.html"},
  };
  for (const auto& c : cases) {
    // The same answer whatever the caller's role.
    for (bool op : {true, false}) {
      auto r = op ? get(port, c.target) : stranger(c.target);
      EXPECT_EQ(r.status, 200) << c.target;
      EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.target;
      EXPECT_EQ(r.body, pageFile(c.file)) << c.target;
      expectGuarded(r, c.target);
    }
  }
  auto js = get(port, "/app.js");
  EXPECT_FALSE(js.headers.has("Cache-Control")) << "a script may be cached";
  // The QR code generator is the pinned package's file, built in.
  auto qr = get(port, "/qrcode.js");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.body, fileText(CUEBOLT_QRCODE_JS));
  // Pictures of the sizes the pages lay out.
  struct Pic {
    std::string name;
    uint32_t w, h;
  };
  for (const Pic& p : {Pic{"favicon.png", 64, 64}, Pic{"logo.png", 256, 256}, Pic{"mascot.png", 420, 335}}) {
    auto r = get(port, "/" + p.name);
    ASSERT_GE(r.body.size(), 24u) << p.name;
    auto be32 = [&](size_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(r.body.data() + at);
      return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    };
    EXPECT_EQ(r.body.substr(1, 3), "PNG") << p.name;
    EXPECT_EQ(be32(16), p.w) << p.name;
    EXPECT_EQ(be32(20), p.h) << p.name;
  }
}

TEST_F(PagesTest, ScriptsAnswerRangesAndHead) {
  const std::string src = pageFile("common.js");
  ASSERT_GT(src.size(), 200u);
  auto part = get(port, "/common.js", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, src.substr(100, 100));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 100-199/" + std::to_string(src.size()));
  expectGuarded(part, "range");
  auto tail = get(port, "/common.js", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, src.substr(src.size() - 10));
  auto past = get(port, "/common.js", {{"Range", "bytes=" + std::to_string(src.size() + 5) + "-"}});
  EXPECT_EQ(past.status, 416);
  expectGuarded(past, "416");

  Call head;
  head.method = "HEAD";
  head.target = "/common.js";
  auto h = request(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(src.size()));
  EXPECT_EQ(h.headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(PagesTest, AHandOffLinkOnThisMachineRedirectsWithoutACookie) {
  const std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  for (const std::string& t : {guest, std::string("not-a-token")}) {
    for (const char* path : {"/?t=", "/index.html?t="}) {
      auto r = get(port, path + t);
      EXPECT_EQ(r.status, 302) << path << t;
      EXPECT_EQ(r.headers.get("Location"), "/");
      EXPECT_FALSE(r.headers.has("Set-Cookie")) << "this machine is the operator without one";
      expectGuarded(r, "302");
    }
  }
  // An empty token is no hand-off.
  EXPECT_EQ(get(port, "/?t=").status, 200);
}

// A browser on another machine of the link follows a hand-off link: the cookie
// it gets is a session of the token's role, and "/" then serves that role's page.
TEST(PagesLan, AHandOffLinkFromAnotherAddressSetsASessionCookie) {
  CUEBOLT_REQUIRE_NETNS();
  testsupport::NetnsLab lab({.members = 2, .ipv6 = false});
  TempDir dir;
  node::Config cfg;
  {
    auto store = node::loadConfig(dir.path());
    store->update([](node::Config& c) { c.guestPass = "guest-record"; });
    cfg = store->get();
  }
  const int port = 40530;
  auto proc = lab.run(0, [&] {
    return std::make_unique<NodeProcess>(
        NodeProcess::Options{.dir = dir.path(), .port = port, .env = {{"BOLTCUE_QUIET", ""}}});
  });
  const std::string hostIP = lab.ipv4(0);
  auto call = [&](const std::string& target, const std::string& cookie) {
    return lab.run(1, [&] {
      Call c;
      c.host = hostIP;
      c.target = target;
      if (!cookie.empty()) c.headers = {{"Cookie", "cbts=" + cookie}};
      return request(port, c);
    });
  };

  EXPECT_EQ(call("/", "").body, pageFile("login.html"));
  const std::string handoff = node::signSession(cfg, "guest", 60s, node::unixNow());
  auto r = call("/?t=" + handoff, "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location"), "/");
  expectGuarded(r, "hand-off");
  const std::string set = r.headers.get("Set-Cookie");
  const std::string prefix = "cbts=";
  ASSERT_EQ(set.rfind(prefix, 0), 0u) << set;
  const std::string token = set.substr(prefix.size(), set.find(';') - prefix.size());
  EXPECT_EQ(set.substr(set.find(';')), "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_NE(token, handoff) << "a fresh session, not the short-lived link";
  EXPECT_EQ(node::sessionRole(cfg, token, node::unixNow() + 43000), "guest") << "valid for 12 hours";
  EXPECT_EQ(node::sessionRole(cfg, token, node::unixNow() + 43300), "");
  EXPECT_EQ(call("/", token).body, pageFile("guest.html"));

  // A link that is no valid token redirects without a cookie.
  for (const std::string& bad : {std::string("garbage"), node::signSession(cfg, "guest", -5s, node::unixNow())}) {
    auto b = call("/?t=" + bad, "");
    EXPECT_EQ(b.status, 302);
    EXPECT_FALSE(b.headers.has("Set-Cookie")) << bad;
  }
}

}  // namespace
}  // namespace cuebolt::test
