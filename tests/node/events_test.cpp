// The page state, the event stream and the manual peer list, asked of running node
// programs as a page would.
#include <gtest/gtest.h>

#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/version.h"

namespace cuebolt::test {
namespace {

// A client of a server-sent event stream that reads the body line by line, each
// read bounded in time.
class EventStream {
 public:
  EventStream(int port, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!sock_.connect(port)) throw std::runtime_error("connect");
    std::string req = "GET /ui/events HTTP/1.1\r\n";
    bool host = false;
    for (auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      host = host || k == "Host";
    }
    if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += "\r\n";
    if (!sock_.sendAll(req)) throw std::runtime_error("send");
    auto until = Clock::now() + 10s;
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(until)) throw std::runtime_error("no reply header: " + raw_);
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    auto lines = split(head, '\n');
    status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      std::string v = trimSpace(lines[i].substr(colon + 1));
      headers_.add(lines[i].substr(0, colon), v);
    }
    chunked_ = headers_.get("Transfer-Encoding") == "chunked";
    inBody_ = true;
    take();
  }

  // The next line of the body without its "\n"; nullopt when the time is up or
  // the stream ended (ended() tells which).
  std::optional<std::string> line(Duration timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (auto nl = body_.find('\n'); nl != std::string::npos) {
        std::string l = body_.substr(0, nl);
        body_.erase(0, nl + 1);
        return l;
      }
      if (ended_ || !readMore(until)) return std::nullopt;
    }
  }
  // The next "data:" payload, skipping the empty line that closes each frame.
  std::optional<Json> data(Duration timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      auto l = line(until - Clock::now());
      if (!l) return std::nullopt;
      if (l->empty()) continue;
      if (l->rfind("data: ", 0) != 0) throw std::runtime_error("not a data line: " + *l);
      return Json::parse(l->substr(6));
    }
  }
  bool ended() const { return ended_; }

  int status = 0;
  const http::Headers& headers() const { return headers_; }

 private:
  bool readMore(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= Duration::zero()) return false;
    char buf[65536];
    int64_t n = sock_.readSome(buf, sizeof buf, left);
    if (n == 0) return false;
    if (n < 0) {
      ended_ = true;
      return true;
    }
    raw_.append(buf, static_cast<size_t>(n));
    if (inBody_) take();
    return true;
  }

  // Moves what arrived of the body (every complete chunk) out of raw_.
  void take() {
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
    }
    while (chunked_) {
      auto crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) break;
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (raw_.size() < crlf + 2 + size + 2) break;
      body_ += raw_.substr(crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
      if (size == 0) ended_ = true;
    }
  }

  RawSock sock_;
  std::string raw_, body_;
  http::Headers headers_;
  bool chunked_ = false;
  bool inBody_ = false;
  bool ended_ = false;
};

class PageApi : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = node::loadConfig(dir.path());
      store->update([](node::Config& c) {
        c.guestPass = "guest-record";
        c.lockedSlots = {"L1C1", "L2", "L3C4"};
      });
      cfg = store->get();
    }
    proc = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
    port = proc->port();
  }

  // A browser elsewhere holding a guest session.
  std::vector<std::pair<std::string, std::string>> guest() const {
    return {{"Host", "studio.example"}, {"Cookie", std::string("cbts=") + node::signSession(cfg, "guest", 60s, node::unixNow())}};
  }

  Reply post(const std::string& target, const std::string& body) { return pagePost(port, target, body); }
  Json config() { return get(port, "/ui/config").json(); }

  TempDir dir;
  node::Config cfg;
  std::unique_ptr<NodeProcess> proc;
  int port = 0;
};

TEST_F(PageApi, StateHoldsSixPartsAndTheStatusRecord) {
  auto r = get(port, "/ui/state");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = OJson::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "config", "jobs", "manual", "peers", "status"}));
  EXPECT_EQ(j["peers"], OJson::array());
  EXPECT_EQ(j["manual"], OJson::array());
  EXPECT_EQ(j["jobs"], OJson::array());
  EXPECT_EQ(j["config"]["sessionKey"], "");
  EXPECT_EQ(j["config"]["hasGuestPass"], true);

  auto& s = j["status"];
  keys.clear();
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // netErr, songNames and blocked are left out when empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "os", "ver", "group", "port", "boot", "res", "ifaces",
                                            "listening", "mediaRoot", "configDir", "free", "receive", "selfOff",
                                            "copyOff", "lockDrop", "lockCopy", "locked", "lockedSlots", "autoApply",
                                            "livePolicy", "watch", "goroutines", "heapMB", "busy", "speedLimit"}));
  EXPECT_EQ(s["id"], cfg.nodeId);
  EXPECT_EQ(s["os"], node::systemName());  // "Linux" or "Windows"
  EXPECT_EQ(s["ver"], "1.7.0");
  EXPECT_EQ(s["port"], port);
  EXPECT_EQ(s["lockedSlots"], 3);
  EXPECT_EQ(s["copyOff"], OJson::array());
  EXPECT_TRUE(s["ifaces"].is_null());  // a quiet node runs no discovery
  EXPECT_EQ(s["listening"], false);
  EXPECT_EQ(s["configDir"], dir.path().string());
  EXPECT_GE(s["goroutines"].get<int>(), 1);

  auto g = request(port, Call{.target = "/ui/state", .headers = guest()});
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.json()["error"], "máy khách chỉ được thay file");
}

TEST_F(PageApi, TheStreamCarriesHubMessagesPingsAndEndsWithTheNode) {
  auto start = Clock::now();
  // Asked as a browser asks: a stream goes plain all the same, each frame as it comes.
  EventStream es(port, {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(es.status, 200);
  EXPECT_EQ(es.headers().get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(es.headers().has("Content-Encoding"));
  EXPECT_EQ(es.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(es.headers().get("X-Accel-Buffering"), "no");
  EXPECT_EQ(es.line(5s), "retry: 1500");
  EXPECT_EQ(es.line(5s), "");

  int closed = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(closed);
  ASSERT_EQ(post("/ui/peers/add", Json{{"addr", addr}}.dump()).status, 200);
  // Every frame is one JSON message; the added address shows up, then its probe's
  // failure.
  bool listed = false, probed = false, status = false, ping = false;
  Duration firstPing{};
  while (!(listed && probed && status && ping) && Clock::now() - start < 20s) {
    auto m = es.data(12s);
    ASSERT_TRUE(m) << "stream stalled";
    std::string t = (*m)["t"];
    if (t == "peers") {
      ASSERT_TRUE((*m)["peers"].is_array());
      for (auto& v : (*m)["manual"]) {
        listed = listed || v["addr"] == addr;
        probed = probed || (v.contains("err") && v["err"].get<std::string>().rfind("không kết nối được (", 0) == 0);
      }
    } else if (t == "status") {
      status = status || (*m)["status"]["id"] == cfg.nodeId;
    } else if (t == "ping") {
      EXPECT_EQ(m->dump(), R"({"t":"ping"})");
      if (!ping) firstPing = Clock::now() - start;
      ping = true;
    }
  }
  EXPECT_TRUE(listed && probed && status && ping);
  EXPECT_GE(firstPing, 7s);  // the first ping comes 8 s after the stream opened

  // A guest may listen too.
  EventStream guestStream(port, guest());
  EXPECT_EQ(guestStream.status, 200);
  EXPECT_EQ(guestStream.line(5s), "retry: 1500");

  EXPECT_EQ(proc->stop(), 0);
  while (es.line(5s)) {
  }
  EXPECT_TRUE(es.ended());
}

// What a connection gets for the bytes sent, read until the node closes it (or the
// time is up).
std::string replyTo(int port, const std::string& bytes, Duration limit = 10s) {
  RawSock s;
  if (!s.connect(port) || !s.sendAll(bytes)) return {};
  return s.readAll(limit);
}

// HEAD answers as HTTP says, the event stream included: the headers of the GET and
// no body, and the connection goes on (here to a ping asked right behind it).
TEST_F(PageApi, HeadGetsTheHeadersOfTheGetAndNoBody) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string then = "GET /api/v1/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    std::string target, type, framing;
  } cases[] = {
      {"/ui/events", "text/event-stream", "Transfer-Encoding: chunked\r\n"},
      {"/api/v1/ping", "application/json", "Content-Length: "},
      {"/ui/whoami", "application/json", "Content-Length: "},
      {"/ui/state", "application/json", "Content-Length: "},
  };
  for (auto& c : cases) {
    // As a page asks: the guards want the page header for anything but GET.
    std::string reply = replyTo(port, "HEAD " + c.target + " HTTP/1.1\r\n" + host + "X-Cbt-UI: 1\r\n\r\n" + then);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.target << ": " << reply;
    auto end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.target << ": " << reply;
    std::string head = reply.substr(0, end + 2);
    EXPECT_NE(head.find("Content-Type: " + c.type), std::string::npos) << c.target << ": " << head;
    EXPECT_NE(head.find(c.framing), std::string::npos) << c.target << ": " << head;
    // The ping's reply follows the headers at once: no body came between.
    std::string rest = reply.substr(end + 4);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << c.target << ": " << reply;
    EXPECT_NE(rest.find(cfg.nodeId), std::string::npos) << c.target << ": " << reply;
  }
  // The stream's own GET still works as before.
  EventStream es(port, {});
  EXPECT_EQ(es.status, 200);
  EXPECT_EQ(es.line(5s), "retry: 1500");
}

// Open pages cost no handler thread: with more streams open than the node has
// handler threads (128), other requests are still answered and every page still
// gets the hub's messages.
TEST_F(PageApi, MorePagesThanHandlerThreadsLeaveTheNodeAnswering) {
  constexpr int kPages = 150;
  std::vector<std::unique_ptr<EventStream>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(std::make_unique<EventStream>(port, std::vector<std::pair<std::string, std::string>>{}));
    ASSERT_EQ(pages.back()->status, 200) << "page " << i;
    ASSERT_EQ(pages.back()->line(5s), "retry: 1500") << "page " << i;
  }
  for (const char* target : {"/api/v1/ping", "/ui/state"}) {
    auto r = get(port, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  }
  // The hub sends the status at least every 2 s to every page.
  for (int i = 0; i < kPages; ++i) {
    bool got = false;
    while (auto m = pages[i]->data(10s))
      if ((got = (*m)["t"] == "status")) break;
    EXPECT_TRUE(got) << "page " << i << (pages[i]->ended() ? " ended" : " got no status");
  }
}


TEST_F(PageApi, TheManualPeerListFollowsItsRoutes) {
  // The node calls its manual peers every few seconds while they are listed, and a
  // slow run reaches such a call before the peer is removed: a loopback address,
  // so that the call stays on this machine.
  EXPECT_EQ(post("/ui/peers/add", R"({"addr":"  127.0.0.9:41000  "})").status, 200);
  EXPECT_EQ(post("/ui/peers/add", R"({"addr":"127.0.0.9:41000"})").status, 200);
  EXPECT_EQ(config()["manualPeers"], Json::array({"127.0.0.9:41000"}));

  struct Bad {
    std::string body, err;
  } bad[] = {
      {R"({"addr":"127.0.0.9:0"})", "cổng không hợp lệ"},
      {R"({"addr":" "})", "thiếu địa chỉ"},
      {R"({"addr":5})", "sai định dạng"},
      {"nope", "sai định dạng"},
  };
  for (auto& b : bad) {
    auto r = post("/ui/peers/add", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.json()["error"], b.err) << b.body;
  }

  EXPECT_EQ(post("/ui/peers/remove", R"({"addr":" 127.0.0.9:41000"})").status, 200);  // not trimmed
  EXPECT_EQ(config()["manualPeers"], Json::array({"127.0.0.9:41000"}));
  auto manual = get(port, "/ui/state").json()["manual"];
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0]["addr"], "127.0.0.9:41000");
  EXPECT_EQ(post("/ui/peers/remove", R"({"addr":"127.0.0.9:41000"})").status, 200);
  EXPECT_TRUE(config()["manualPeers"].is_null());
  EXPECT_EQ(get(port, "/ui/state").json()["manual"], Json::array());

  EXPECT_EQ(post("/ui/peers/exclude", R"({"id":"feedfacecafebeef","excluded":true})").status, 200);
  EXPECT_EQ(post("/ui/peers/exclude", R"({"id":"feedfacecafebeef","excluded":true})").status, 200);
  EXPECT_EQ(config()["excluded"], Json::array({"feedfacecafebeef"}));
  EXPECT_EQ(post("/ui/peers/exclude", R"({"id":"feedfacecafebeef","excluded":false})").status, 200);
  auto ex = config()["excluded"];
  EXPECT_TRUE(ex.is_null() || ex == Json::array()) << ex;
  EXPECT_EQ(post("/ui/peers/exclude", R"({"id":1})").status, 400);

  EXPECT_EQ(post("/ui/kick", "").json(), Json({{"ok", true}}));
}

TEST(ManualPeer, ANodeOnLoopbackShowsUpOnlineWithKindManualAndARoundTrip) {
  TempDir da, db;
  NodeProcess a({.dir = da.path(), .port = freePort()});
  NodeProcess b({.dir = db.path(), .port = freePort()});
  std::string bid = Json::parse(readFile(db / "config.json"))["nodeId"];
  std::string addr = "127.0.0.1:" + std::to_string(b.port());
  ASSERT_EQ(pagePost(a.port(), "/ui/peers/add", Json{{"addr", addr}}.dump()).status, 200);
  Json peer;
  bool seen = eventually(
      [&] {
        auto s = get(a.port(), "/ui/state").json();
        for (auto& p : s["peers"])
          if (p["id"] == bid && p["online"] == true && p["rtt"].get<double>() > 0) {
            peer = p;
            return s["manual"].size() == 1 && s["manual"][0]["ok"] == true && s["manual"][0]["id"] == bid;
          }
        return false;
      },
      15s);
  ASSERT_TRUE(seen) << get(a.port(), "/ui/state").body;
  EXPECT_EQ(peer["kind"], "manual");
  EXPECT_EQ(peer["kindLabel"], "IP tay");
  EXPECT_EQ(peer["ip"], "127.0.0.1");
  EXPECT_EQ(peer["port"], b.port());
  EXPECT_EQ(peer["manual"], addr);
  EXPECT_EQ(peer["links"][0]["kind"], "manual");
  EXPECT_EQ(peer["link"], "manual");
}

}  // namespace
}  // namespace cuebolt::test
