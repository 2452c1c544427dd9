// Media files for the pages: what a node serves, as what, with ranges and
// conditional answers, and the pass-through to another node's files.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "media_fixture.h"
#include "netx/announce.h"
#include "node/api/media.h"
#include "node/api/servefile.h"
#include "node/placement/resmgr.h"
#include "node/peers/peers.h"
#include "origin_rig.h"
#include "pair_rig.h"
#include "sys/mounts.h"
#include "transfer/sha256.h"

namespace cuebolt::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Media, TypeFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/m/a.mp4", "video/mp4"},         {"/m/a.M4V", "video/mp4"},
      {"/m/a.mov", "video/mp4"},         {"/m/a.webm", "video/webm"},
      {"/m/a.JPG", "image/jpeg"},        {"/m/a.jpeg", "image/jpeg"},
      {"/m/a.png", "image/png"},         {"/m/a.gif", "image/gif"},
      {"/m/a.webp", "image/webp"},       {"/m/a.mp3", "audio/mpeg"},
      {"/m/a.wav", "audio/wav"},         {"/m/a.mkv", "application/octet-stream"},
      {"/m.mov/clip", "application/octet-stream"},  // the dot is in a folder name
      {"C:\\m.mp4\\clip", "application/octet-stream"},
      {"C:\\m\\clip.MOV", "video/mp4"},  {"/m/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(node::mediaType(c.path), c.type) << c.path;
}

TEST(Media, ProxyPassesOnlyHarmlessTypes) {
  struct Case {
    const char* peer;
    const char* passed;
  } cases[] = {
      {"image/png", "image/png"},
      {"IMAGE/JPEG", "image/jpeg"},
      {"video/mp4", "video/mp4"},
      {"audio/mpeg", "audio/mpeg"},
      {"application/octet-stream", "application/octet-stream"},
      {"application/json; charset=utf-8", "application/json"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},  // a picture that runs script
      {"application/javascript", "application/octet-stream"},
      {"text/plain", "application/octet-stream"},
      {"multipart/byteranges; boundary=x", "application/octet-stream"},
      {"video/", "application/octet-stream"},
      {"image/png<script>", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(node::passableType(c.peer), c.passed) << c.peer;
}

// A media file under the media folder, through the page route, with the rate limit
// on (bytes through the limiter) and off (bytes copied by the kernel).
TEST(Media, ServesRangesAndConditionalAnswersWithTheTablesType) {
  for (int64_t mbps : {300, 0}) {
    SCOPED_TRACE("speed limit " + std::to_string(mbps));
    OriginRig o;
    o.n->cfg().update([&](node::Config& c) { c.speedLimitMBps = mbps; });
    const fs::path media = o.n->cfg().get().mediaRoot;
    fs::create_directories(media / "Songs");
    const std::string bytes = patterned(300000);
    writeFileAtomic(media / "Songs" / "30.1 Intro.MOV", bytes, 0644);
    const std::string target = "/ui/media?path=" + q(media / "Songs" / "30.1 Intro.MOV");

    auto whole = get(o.port(), target);
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_TRUE(whole.body == bytes);
    EXPECT_EQ(whole.headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.headers.get("Cache-Control"), "private, max-age=60");
    EXPECT_EQ(whole.headers.get("X-Content-Type-Options"), "nosniff");
    const std::string lastMod = whole.headers.get("Last-Modified");
    ASSERT_FALSE(lastMod.empty());
    const std::string older = node::httpDate(*node::parseHTTPDate(lastMod) - 60);

    struct Case {
      const char* why;
      Headers headers;
      int status;
      std::string body;
      std::string contentRange;
    } cases[] = {
        {"a middle range", {{"Range", "bytes=1000-1999"}}, 206, bytes.substr(1000, 1000), "bytes 1000-1999/300000"},
        {"a suffix", {{"Range", "bytes=-10"}}, 206, bytes.substr(299990), "bytes 299990-299999/300000"},
        {"past the end", {{"Range", "bytes=300000-"}}, 416, "", "bytes */300000"},
        {"not modified since", {{"If-Modified-Since", lastMod}}, 304, "", ""},
        {"modified since", {{"If-Modified-Since", older}}, 200, bytes, ""},
        {"If-Range with the date", {{"If-Range", lastMod}, {"Range", "bytes=5-9"}}, 206, bytes.substr(5, 5),
         "bytes 5-9/300000"},
        {"If-Range with another date", {{"If-Range", older}, {"Range", "bytes=5-9"}}, 200, bytes, ""},
    };
    for (const auto& c : cases) {
      auto r = get(o.port(), target, c.headers);
      EXPECT_EQ(r.status, c.status) << c.why;
      if (!c.body.empty()) {
        EXPECT_TRUE(r.body == c.body) << c.why << ": " << r.body.size() << " bytes";
      }
      if (!c.contentRange.empty()) {
        EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange) << c.why;
      }
      if (c.status == 206) {
        EXPECT_EQ(r.headers.get("Content-Type"), "video/mp4") << c.why;
      }
    }

    Call head;
    head.method = "HEAD";
    head.target = target;
    head.headers = {{"X-Cbt-UI", "1"}};  // every page method but GET carries it
    auto h = request(o.port(), head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers.get("Content-Length"), "300000");
    EXPECT_EQ(h.headers.get("Content-Type"), "video/mp4");
    EXPECT_TRUE(h.body.empty());
  }
}

// Two nodes: the page of A asks for B's files and pictures through A. B has a
// Resolume, A has none.
TEST(Media, PageOfOneNodeGetsAnotherNodesFilesThroughIt) {
  fakes::FakeResolume fake(Json::parse(R"({"layers": [{"name": "L", "clips": [{"path": "/media/a.mov"}]}]})"));
  fake.refuseUpgrade(404);
  const int fakePort = fake.start();
  PairRig p([&](char side, node::Config& c) {
    c.noRealtime = true;
    c.resolumePort = side == 'b' ? fakePort : freePort();
  });
  ASSERT_TRUE(p.joined());
  fs::create_directories(p.b.media());
  const std::string bytes = patterned(2 << 20);
  writeFileAtomic(p.b.media() / "clip.webm", bytes, 0644);
  const std::string target = "/ui/media?node=" + p.b.id() + "&path=" + q(p.b.media() / "clip.webm");

  auto whole = get(p.a.port, target);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.headers.get("Content-Type"), "video/webm");
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.headers.get("Cache-Control"), "private, max-age=60");
  EXPECT_EQ(whole.headers.get("X-Content-Type-Options"), "nosniff");
  const std::string lastMod = whole.headers.get("Last-Modified");
  ASSERT_FALSE(lastMod.empty());

  auto part = get(p.a.port, target, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 100-199/" + std::to_string(bytes.size()));
  EXPECT_TRUE(part.body == bytes.substr(100, 100));
  EXPECT_EQ(get(p.a.port, target, {{"Range", "bytes=99999999-"}}).status, 416);
  EXPECT_EQ(get(p.a.port, target, {{"If-Modified-Since", lastMod}}).status, 304);
  auto ranged = get(p.a.port, target, {{"If-Range", lastMod}, {"Range", "bytes=0-0"}});
  EXPECT_EQ(ranged.status, 206);
  Call head;
  head.method = "HEAD";
  head.target = target;
  head.headers = {{"X-Cbt-UI", "1"}};
  auto h = request(p.a.port, head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(h.body.empty());

  // The peer's refusals come through as they are.
  auto refused = get(p.a.port, "/ui/media?node=" + p.b.id() + "&path=" + q(p.a.media() / "x.mov"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "không xem được file này");
  auto missing = get(p.a.port, "/ui/media?node=" + p.b.id() + "&path=" + q(p.b.media() / "gone.mov"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "file không còn trên máy");
  EXPECT_EQ(missing.headers.get("Content-Type"), "application/json");

  // A node this one has no way to.
  auto unknown = get(p.a.port, "/ui/media?node=0123456789abcdef&path=" + q(p.b.media() / "clip.webm"));
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.json()["error"], "không kết nối được máy đó");

  // B's pictures, fetched once from its Resolume; A's own answer is its 404.
  ASSERT_TRUE(eventually([&] { return p.b.n->res().online(); }));
  const std::string thumbOfB = "/ui/thumb?node=" + p.b.id() + "&layer=1&clip=1&v=x";
  auto thumb = get(p.a.port, thumbOfB);
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_TRUE(thumb.body == fakes::fakeThumbnail());
  EXPECT_EQ(thumb.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(thumb.headers.get("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(thumb.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(get(p.a.port, thumbOfB).body == fakes::fakeThumbnail());
  int fetches = 0;
  for (auto& r : fake.requests()) fetches += r.path == "/composition/layers/1/clips/1/thumbnail";
  EXPECT_EQ(fetches, 1);
  auto own = get(p.b.port, "/ui/thumb?node=" + p.a.id() + "&layer=1&clip=1&v=x");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.json()["error"], "không có ảnh");
  EXPECT_EQ(own.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Media, ProxyPassesLargeAnswersAndTheirRangesByteForByte) {
  PairRig p;
  ASSERT_TRUE(p.joined());
  fs::create_directories(p.b.media());
  const size_t size = 48u << 20;
  std::string bytes(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; i += 8) {  // no stretch repeats: a misplaced piece shows
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  writeFileAtomic(p.b.media() / "big.mp4", bytes, 0644);
  const std::string target = "/ui/media?node=" + p.b.id() + "&path=" + q(p.b.media() / "big.mp4");
  struct Case {
    std::string range;  // "" = the whole file
    size_t from, len;
  } cases[] = {
      {"", 0, size},
      {"bytes=1000000-40000000", 1000000, 39000001},
      {"bytes=-70000", size - 70000, 70000},  // small enough to come with the headers
      {"bytes=5-5", 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Call call;
    call.target = target;
    call.timeout = 60s;
    if (!c.range.empty()) call.headers = {{"Range", c.range}};
    auto r = request(p.a.port, call);
    EXPECT_EQ(r.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.len));
    EXPECT_EQ(r.body.size(), c.len);
    EXPECT_EQ(transfer::sha256Hex(r.body), transfer::sha256Hex(std::string_view(bytes).substr(c.from, c.len)));
  }
}

// A peer that answers as it likes: a page of this node must not run what it sends,
// nor wait on it for ever.
class RoguePeer {
 public:
  // Answers every request with `reply` and then, when hold is set, keeps silent.
  RoguePeer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto c = listener_.accept(50ms);
        if (!c) continue;
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos && !stopping_) {
          int64_t n = c->readSome(buf, sizeof buf, 50ms);
          if (n < 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard g(mu_);
          asked_ = in;
        }
        c->sendAll(reply_);
        if (hold_) held_.push_back(std::move(c));  // open and silent until the peer closes it
      }
    });
  }
  ~RoguePeer() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::string asked() const {
    std::lock_guard g(mu_);
    return asked_;
  }

 private:
  std::string reply_;
  bool hold_;
  RawListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<RawSock>> held_;
  mutable std::mutex mu_;
  std::string asked_;
};

// Puts a peer with that id at 127.0.0.1:port into the node's table, as a probe
// that reached it would.
void knowPeer(node::Node& n, const std::string& id, int port) {
  netx::Announce a;
  a.app = "cuebolt";
  a.id = id;
  a.name = "rogue";
  a.port = port;
  n.peers().seenManual("127.0.0.1:" + std::to_string(port), "127.0.0.1", "manual", 1ms, a, "");
}

TEST(Media, ProxyFiltersTypesAndGivesUpOnASilentPeer) {
  OriginRig o;
  const std::string page = "<html><script>alert(1)</script></html>";
  RoguePeer rogue("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                      "\r\nSet-Cookie: s=1\r\nConnection: close\r\n\r\n" + page,
                  false);
  knowPeer(*o.n, "1111111111111111", rogue.port());
  auto r = get(o.port(), "/ui/media?node=1111111111111111&path=/x/a%26b%23X:%20y.mov", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.headers.has("Set-Cookie"));
  // The request carried the group, this node's id, the range and one path value.
  const std::string asked = rogue.asked();
  EXPECT_EQ(asked.rfind("GET /api/v1/media?path=/x/a%26b%23X%3A%20y.mov HTTP/1.1\r\n", 0), 0u) << asked;
  EXPECT_NE(asked.find("Range: bytes=0-\r\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("X-Cbt-Group: " + o.group() + "\r\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("X-Cbt-From: " + o.n->id() + "\r\n"), std::string::npos) << asked;

  // A peer that sends its headers and part of the body, then nothing: the page's
  // reply is broken off after the silence limit instead of waiting for ever.
  node::setProxySilence(300ms);
  RoguePeer silent("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000\r\n\r\nfirst bytes", true);
  knowPeer(*o.n, "2222222222222222", silent.port());
  Call c;
  c.target = "/ui/media?node=2222222222222222&path=/x/a.mov";
  c.timeout = 5s;
  auto t0 = Clock::now();
  EXPECT_THROW(request(o.port(), c), std::exception);  // the connection ends short of its length
  EXPECT_LT(Clock::now() - t0, 3s);
  // A peer that never answers at all: 502 with the time-out.
  RoguePeer mute("", true);
  knowPeer(*o.n, "3333333333333333", mute.port());
  t0 = Clock::now();
  auto gaveUp = get(o.port(), "/ui/thumb?node=3333333333333333&layer=1&clip=1&v=x");
  EXPECT_EQ(gaveUp.status, 502);
  EXPECT_EQ(gaveUp.json()["error"], "hết thời gian chờ");
  EXPECT_LT(Clock::now() - t0, 3s);
  node::setProxySilence(30s);
}

TEST(Media, APageLeavingMidProxyEndsThePeersConnectionAtOnce) {
  OriginRig o;
  // A peer that sends the start of a long answer, then waits to see its connection
  // end; the proxy's silence limit (30 s) is far off.
  RawListener listener;
  std::atomic<bool> ended{false};
  std::atomic<int64_t> endedAfterMs{-1};
  std::thread peer([&] {
    auto c = listener.accept(20s);
    if (!c) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      int64_t n = c->readSome(buf, sizeof buf, 20s);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    c->sendAll("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1073741824\r\n\r\n");
    c->sendAll(std::string(256 * 1024, 'v'));
    auto t0 = Clock::now();
    for (;;) {
      int64_t n = c->readSome(buf, sizeof buf, 20s);
      if (n == 0) break;  // not ended within 20 s
      if (n < 0) {
        ended = true;
        endedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        break;
      }
    }
  });
  knowPeer(*o.n, "4444444444444444", listener.port());

  RawSock page(o.port(), "GET /ui/media?node=4444444444444444&path=/x/a.mov HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The page reads the answer's start, then goes away.
  std::string got;
  char buf[65536];
  while (got.size() < 100000) {
    int64_t n = page.readSome(buf, sizeof buf, 20s);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  EXPECT_GE(got.size(), 100000u);
  page.close();
  peer.join();
  EXPECT_TRUE(ended) << "the peer's connection stayed open";
  EXPECT_LT(endedAfterMs.load(), 10000);
}

}  // namespace
}  // namespace cuebolt::test
