// The page files as the node serves them: which page each caller gets, hand-off
// links, the headers every answer carries, ranges and HEAD.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/gzip.h"
#include "harness/harness.h"
#include "node/api/servefile.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/web/pages.h"
#include "support/netns.h"
#include "support/built_paths.h"

namespace cuebolt::test {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// A served file as the build made it: the markup, stylesheets and pictures from the
// page folder, each page's script and its source map from the bundles.
std::string pageFile(const std::string& name) {
  const bool bundle = name.ends_with(".js") || name.ends_with(".js.map");
  return fileText(std::string(bundle ? built::kBundleDir : built::kPageSources) + "/" + name);
}

bool isHTML(const Reply& r) { return r.headers.get("Content-Type") == "text/html; charset=utf-8"; }

// Every HTML answer refuses framing and referrers and carries the content
// policy (pictures also from the node's own port elsewhere); every answer says
// nosniff, and only HTML answers carry a policy.
void expectGuarded(const Reply& r, const std::string& what, int port) {
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
  if (isHTML(r)) {
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: http://*:" +
                  std::to_string(port) +
                  "; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
        << what;
  } else {
    EXPECT_FALSE(r.headers.has("Content-Security-Policy")) << what;
  }
}

// An Accept-Encoding of a request ("-": none at all), and whether it takes gzip.
struct Encoding {
  std::string acceptEncoding;
  bool gzip;
};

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
    expectGuarded(c.reply, c.what, port);
  }
  // HEAD: the headers of the page the role gets, no body.
  Call head;
  head.method = "HEAD";
  head.hostHeader = "studio.example";
  auto h = request(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(pageFile("login.html").size()));
  expectGuarded(h, "HEAD /", port);
}

// Pictures from elsewhere only at the port the connection came in on, and only
// a port that reads as one.
TEST(PagesPolicy, PicturesFromElsewhereOnlyAtTheNodesOwnPort) {
  const std::string img = "img-src 'self' data: blob:";
  struct Case {
    std::string localAddr, img;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", img + " http://*:8080;"},
      {"[::1]:9", img + " http://*:9;"},
      {"[fe80::1%eth0]:443", img + " http://*:443;"},
      {"", img + ";"},
      {"127.0.0.1", img + ";"},
      {"127.0.0.1:80; script-src *", img + ";"},
      {"127.0.0.1:", img + ";"},
  };
  for (const auto& c : cases) {
    const std::string p = node::pageContentPolicy(c.localAddr);
    EXPECT_NE(p.find(c.img), std::string::npos) << c.localAddr << ": " << p;
    EXPECT_NE(p.find("script-src 'self';"), std::string::npos) << c.localAddr;
    EXPECT_EQ(p.find("unsafe"), std::string::npos) << c.localAddr;
  }
}

TEST_F(PagesTest, FilesByNameAndTheOperatorPageForAnyOtherPath) {
  struct Case {
    std::string target, type, file;
  };
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "app.js"},
      {"/app.js.map", "application/json; charset=utf-8", "app.js.map"},
      {"/guest.js.map", "application/json; charset=utf-8", "guest.js.map"},
      {"/app.css", "text/css; charset=utf-8", "app.css"},
      {"/logo.png", "image/png", "logo.png"},
      {"/guest.html", "text/html; charset=utf-8", "guest.html"},
      {"/login.html", "text/html; charset=utf-8", "login.html"},
      {"/x/../guest.js", "text/javascript; charset=utf-8", "guest.js"},
      {"/login.js", "text/javascript; charset=utf-8", "login.js"},
      // The pages' modules and the packages inside the bundles are not served
      // on their own.
      {"/lib/bridge.js", "text/html; charset=utf-8", "index.html"},
      {"/views/grid.js", "text/html; charset=utf-8", "index.html"},
      {"/lit-html/lit-html.js", "text/html; charset=utf-8", "index.html"},
      {"/qrcode.js", "text/html; charset=utf-8", "index.html"},
      {"/names.js", "text/html; charset=utf-8", "index.html"},
      {"/lib/package.json", "text/html; charset=utf-8", "index.html"},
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
      expectGuarded(r, c.target, port);
    }
  }
  auto js = get(port, "/app.js");
  EXPECT_FALSE(js.headers.has("Cache-Control")) << "a script may be cached";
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
  const std::string src = pageFile("guest.js");
  ASSERT_GT(src.size(), 200u);
  auto part = get(port, "/guest.js", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, src.substr(100, 100));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 100-199/" + std::to_string(src.size()));
  expectGuarded(part, "range", port);
  auto tail = get(port, "/guest.js", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, src.substr(src.size() - 10));
  auto past = get(port, "/guest.js", {{"Range", "bytes=" + std::to_string(src.size() + 5) + "-"}});
  EXPECT_EQ(past.status, 416);
  expectGuarded(past, "416", port);

  Call head;
  head.method = "HEAD";
  head.target = "/guest.js";
  auto h = request(port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(src.size()));
  EXPECT_EQ(h.headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

// The text files come gzip-compressed to a browser that takes it; whatever the
// encoding, the bytes decode to the file, and the answer says it depends on
// Accept-Encoding. Pictures (already compressed) always go as they are.
TEST_F(PagesTest, TextFilesGoCompressedToCallersThatTakeGzip) {
  const Encoding encodings[] = {
      {"-", false},       {"gzip", true},          {"gzip, deflate, br", true}, {"gzip;q=0", false},
      {"identity", false}, {"*", true},            {"*;q=0", false},            {"br;q=1, gzip;q=0.5", true},
      {"deflate", false},  {"gzip;q=0, *", false},
  };
  struct File {
    std::string target, file;
    bool text;
  };
  const File files[] = {
      {"/app.js", "app.js", true},          {"/app.js.map", "app.js.map", true}, {"/app.css", "app.css", true},
      {"/guest.html", "guest.html", true},  {"/", "index.html", true},         {"/nothing-here", "index.html", true},
      {"/logo.png", "logo.png", false},
  };
  for (const auto& f : files) {
    for (const auto& e : encodings) {
      const std::string what = f.target + " with " + e.acceptEncoding;
      std::vector<std::pair<std::string, std::string>> headers;
      if (e.acceptEncoding != "-") headers = {{"Accept-Encoding", e.acceptEncoding}};
      auto r = get(port, f.target, headers);
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.headers.get("Content-Type"), node::pageContentType(f.file)) << what;
      const bool gzip = f.text && e.gzip;
      EXPECT_EQ(r.headers.get("Content-Encoding"), gzip ? "gzip" : "") << what;
      EXPECT_EQ(r.headers.get("Vary"), f.text ? "Accept-Encoding" : "") << what;
      EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size())) << what;
      EXPECT_EQ(gzip ? http::gunzipBytes(r.body, 1 << 24) : r.body, pageFile(f.file)) << what;
      expectGuarded(r, what, port);
    }
  }
  // The page of the caller's role, compressed too; still never stored.
  auto page = stranger("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(http::gunzipBytes(page.body, 1 << 24), pageFile("login.html"));
  // HEAD tells the length of the body GET would get.
  Call head;
  head.method = "HEAD";
  head.target = "/app.js";
  head.headers = {{"Accept-Encoding", "gzip"}};
  auto h = request(port, head);
  EXPECT_EQ(h.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(get(port, "/app.js", head.headers).body.size()));
  // A range is of the plain bytes, whatever the caller takes.
  auto part = get(port, "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_FALSE(part.headers.has("Content-Encoding"));
  EXPECT_EQ(part.body, pageFile("app.js").substr(0, 10));
}

// A JSON answer past a kilobyte (the page state of even a fresh node) goes
// compressed to a caller that takes gzip, and plain to one that does not ask, as
// an older node and the node's own clients never do.
TEST_F(PagesTest, JSONAnswersGoCompressedOnlyToCallersThatTakeGzip) {
  const Json plain = get(port, "/ui/state").json();
  ASSERT_GT(get(port, "/ui/state").body.size(), 1024u);
  const Encoding encodings[] = {
      {"-", false},        {"gzip", true}, {"gzip, deflate, br", true}, {"gzip;q=0", false},
      {"identity", false}, {"*", true},    {"br;q=1, gzip;q=0.5", true}, {"identity;q=1, gzip;q=0.5", false},
  };
  for (const auto& e : encodings) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (e.acceptEncoding != "-") headers = {{"Accept-Encoding", e.acceptEncoding}};
    auto r = get(port, "/ui/state", headers);
    EXPECT_EQ(r.status, 200) << e.acceptEncoding;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8") << e.acceptEncoding;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << e.acceptEncoding;
    EXPECT_EQ(r.headers.get("Content-Encoding"), e.gzip ? "gzip" : "") << e.acceptEncoding;
    EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding") << e.acceptEncoding;
    // The state is live (times, counters): the same keys and the same settings.
    const Json j = Json::parse(e.gzip ? http::gunzipBytes(r.body, 1 << 24) : r.body);
    std::vector<std::string> keys, want;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    for (auto& [k, _] : plain.items()) want.push_back(k);
    EXPECT_EQ(keys, want) << e.acceptEncoding;
    EXPECT_EQ(j["config"], plain["config"]) << e.acceptEncoding;
  }
  // A short answer is not worth it.
  auto small = get(port, "/ui/whoami", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.status, 200);
  EXPECT_FALSE(small.headers.has("Content-Encoding"));
}

// A page file has no date (it is part of the program): a browser's copy of any date
// may be another version's, so a date alone never revalidates it, or an upgraded
// node would leave browsers on their old scripts.
TEST_F(PagesTest, ADateAloneNeverRevalidatesAPageFile) {
  const std::string dates[] = {"Thu, 01 Jan 1970 00:00:00 GMT", node::httpDate(node::unixNow()),
                               node::httpDate(node::unixNow() + 86400 * 365)};
  const std::pair<std::string, std::string> files[] = {
      {"/app.js", "app.js"}, {"/guest.js", "guest.js"}, {"/logo.png", "logo.png"}, {"/nothing-here", "index.html"}};
  for (const auto& [target, file] : files) {
    for (const auto& date : dates) {
      auto r = get(port, target, {{"If-Modified-Since", date}});
      EXPECT_EQ(r.status, 200) << target << " since " << date;
      EXPECT_EQ(r.body, pageFile(file)) << target << " since " << date;
      // Nor does a date hold a change back, or vouch for a range of the old copy.
      EXPECT_EQ(get(port, target, {{"If-Unmodified-Since", date}}).status, 200) << target << " since " << date;
      auto part = get(port, target, {{"Range", "bytes=0-9"}, {"If-Range", date}});
      EXPECT_EQ(part.status, 200) << target << " range if " << date;
      EXPECT_EQ(part.body, pageFile(file)) << target << " range if " << date;
    }
  }
}

// Only a page file's entity tag, one per encoding, answers a browser's
// revalidation; a stale or foreign tag gets the file.
TEST_F(PagesTest, RevalidationGoesByTheEntityTagOfTheEncodingServed) {
  const std::vector<std::pair<std::string, std::string>> gz = {{"Accept-Encoding", "gzip"}};
  const auto plain = get(port, "/app.js");
  const auto packed = get(port, "/app.js", gz);
  const std::string tag = plain.headers.get("ETag"), gzTag = packed.headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(gzTag.empty());
  EXPECT_NE(tag, gzTag) << "two encodings are two representations";
  EXPECT_FALSE(plain.headers.has("Last-Modified"));
  EXPECT_NE(get(port, "/guest.js").headers.get("ETag"), tag) << "a tag names its file's bytes";
  EXPECT_EQ(get(port, "/app.js").headers.get("ETag"), tag) << "and stays the same";

  const std::string longAgo = "Thu, 01 Jan 1970 00:00:00 GMT";
  const std::string now = node::httpDate(node::unixNow());
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"own tag", {{"If-None-Match", tag}}, 304},
      {"own tag, weak", {{"If-None-Match", "W/" + tag}}, 304},
      {"own tag among others", {{"If-None-Match", "\"old\", " + tag}}, 304},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"gzip tag, gzip", {{"If-None-Match", gzTag}, gz[0]}, 304},
      {"stale tag", {{"If-None-Match", "\"0000000000\""}}, 200},
      {"gzip tag, plain asked", {{"If-None-Match", gzTag}}, 200},
      {"plain tag, gzip asked", {{"If-None-Match", tag}, gz[0]}, 200},
      {"stale tag, date now", {{"If-None-Match", "\"old\""}, {"If-Modified-Since", now}}, 200},
      {"own tag, date 1970", {{"If-None-Match", tag}, {"If-Modified-Since", longAgo}}, 304},
      {"If-Match own tag", {{"If-Match", tag}}, 200},
      {"If-Match stale tag", {{"If-Match", "\"old\""}}, 412},
      {"If-Unmodified-Since 1970", {{"If-Unmodified-Since", longAgo}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get(port, "/app.js", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (r.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.what;
      EXPECT_FALSE(r.headers.has("Content-Encoding")) << c.what;
      EXPECT_EQ(r.headers.get("Vary"), "Accept-Encoding") << c.what;
      EXPECT_FALSE(r.headers.get("ETag").empty()) << c.what;
    }
    if (r.status == 200) {
      const bool gzip = r.headers.get("Content-Encoding") == "gzip";
      EXPECT_EQ(gzip ? http::gunzipBytes(r.body, 1 << 24) : r.body, pageFile("app.js")) << c.what;
    }
  }
  // A range holds only while the client's copy is this one.
  auto part = get(port, "/app.js", {{"Range", "bytes=0-9"}, {"If-Range", tag}});
  EXPECT_EQ(part.status, 206);
  auto whole = get(port, "/app.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, pageFile("app.js"));
}

TEST_F(PagesTest, AHandOffLinkOnThisMachineRedirectsWithoutACookie) {
  const std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  for (const std::string& t : {guest, std::string("not-a-token")}) {
    for (const char* path : {"/?t=", "/index.html?t="}) {
      auto r = get(port, path + t);
      EXPECT_EQ(r.status, 302) << path << t;
      EXPECT_EQ(r.headers.get("Location"), "/");
      EXPECT_FALSE(r.headers.has("Set-Cookie")) << "this machine is the operator without one";
      expectGuarded(r, "302", port);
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
  expectGuarded(r, "hand-off", port);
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
