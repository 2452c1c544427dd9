// The guest page's view and the operator's name changes across the group, asked of
// running nodes, with stand-in peers that announce what a test needs.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/httpd.h"
#include "fakes/fake_resolume.h"
#include "harness/harness.h"
#include "harness/served.h"
#include "netx/announce.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/version.h"
#include "resmgr_rig.h"

namespace cuebolt::test {
namespace {

// A peer of group "cbt" on loopback that announces `a` and answers every other
// call with 500 "hỏng", remembering the paths it was asked.
class FakePeer {
 public:
  // The server starts in the initializer list, after the members its handler uses, and its port is
  // known only then. The announcement gets the port in the body, under the lock because a request
  // may already be reading `a_`.
  explicit FakePeer(netx::Announce a)
      : a_(std::move(a)), srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    port_ = srv_.port();
    std::lock_guard g(mu_);
    a_.port = port_;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can look at it while the server goes on adding
  // calls.
  std::vector<std::string> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  // Hello and ping are answered but not recorded. They come at times the test does not control,
  // and leaving them out lets a test compare calls() with an exact list.
  void serve(http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    if (r.path == "/api/v1/hello" || r.path == "/api/v1/ping") {
      netx::Announce a;
      {
        // The lock covers just the copy, so it is not held while the reply goes out.
        std::lock_guard g(mu_);
        a = a_;
      }
      w.write(dumpJSON(netx::toOJson(a)));
      return;
    }
    {
      std::lock_guard g(mu_);
      calls_.push_back(r.method + " " + r.path);
    }
    w.writeHeader(500);
    w.write(R"({"error":"hỏng"})");
  }

  netx::Announce a_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  // Last: it stops serving before what its handler uses goes away.
  Served srv_;
  int port_ = 0;
};

// Leaves `res`, `recv` and `keep` unset, so each test adds what its peer offers. The version
// equals the one the started node reports, so a peer counts as old only if the test lowers it.
netx::Announce announce(const std::string& id, const std::string& name) {
  netx::Announce a;
  a.app = netx::kAppID;
  a.id = id;
  a.name = name;
  a.g = "cbt";
  a.os = "Windows";
  a.ver = "1.7.0";
  a.boot = 1;
  return a;
}

// Starts a node after its configuration was prepared.
std::unique_ptr<NodeProcess> startProgram(const TempDir& dir, const std::function<void(node::Config&)>& prepare,
                                       node::Config* out = nullptr) {
  // The configuration is changed before the process starts, so the node comes up with it. `out` is
  // filled after the update and therefore holds the node's own id and what signSession needs to
  // make a session that this node accepts.
  auto store = node::loadConfig(dir.path());
  store->update(prepare);
  if (out) *out = store->get();
  return std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
}

// The guest view once every listed peer id shows up in it.
Json viewWith(int port, const std::vector<std::string>& ids) {
  Json v;
  // The result of the wait is dropped on purpose: after 15 s the last view is returned as it is,
  // and the caller's own checks then show what was missing.
  eventually(
      [&] {
        v = get(port, "/ui/guest").json();
        for (const auto& id : ids) {
          bool found = false;
          // Both lists are searched, because a peer without Resolume shows up in the store alone
          // and one that keeps no files among the machines alone.
          for (const auto& list : {v["machines"], v["store"]})
            for (const auto& m : list) found = found || (m["id"] == id && m["online"] == true);
          if (!found) return false;
        }
        return true;
      },
      15s);
  return v;
}

// Gives JSON null when no entry has the id, which the tests use to show that a machine is absent
// from a list.
Json byId(const Json& list, const std::string& id) {
  for (const auto& m : list)
    if (m["id"] == id) return m;
  return nullptr;
}

// Three peers cover the ways into the two lists: one with Resolume that also keeps files, one that
// only keeps files and runs an older version, and one whose Resolume is off and that neither
// receives nor keeps. With the node itself, each list comes to three entries.
TEST(GuestView, WhatTheGuestPageSeesOfTheGroup) {
  auto res = announce("aaaa000000000001", "Resolume 1");
  res.res = "ok", res.recv = true, res.keep = true, res.lock = true;
  auto store = announce("bbbb000000000002", "Kho");
  store.res = "none", store.keep = true, store.ver = "1.4.2";
  auto quiet = announce("cccc000000000003", "Máy tắt");
  quiet.res = "off";
  // Declared before the node, so they are destroyed after it and keep answering until it has
  // stopped.
  FakePeer pr(res), ps(store), pq(quiet);

  TempDir dir;
  node::Config cfg;
  auto node = startProgram(
      dir,
      [&](node::Config& c) {
        c.nodeName = "Máy chiếu";
        c.guestPass = "guest-record";
        // The peers are given by address, which is why the view later reports their kind as
        // "manual".
        c.manualPeers = {pr.addr(), ps.addr(), pq.addr()};
        c.lockCopy = true;
        c.locked = true;
        c.songNames = std::map<std::string, std::string>{{"7", "Mở màn"}};
      },
      &cfg);
  int port = node->port();

  // The peers become known some time after the start, so nothing about them may be checked before
  // this wait.
  Json v = viewWith(port, {res.id, store.id, quiet.id});
  // No session is sent: a plain request over loopback counts as the operator's.
  EXPECT_EQ(v["operator"], true);
  EXPECT_FALSE(v.contains("handoff")) << "no hand-off for a page on this machine";
  EXPECT_EQ(v["songNames"], Json({{"7", "Mở màn"}}));
  EXPECT_EQ(v["jobs"], Json::array());
  const Json& host = v["host"];
  EXPECT_EQ(host["id"], cfg.nodeId);
  EXPECT_EQ(host["name"], "Máy chiếu");
  EXPECT_EQ(host["ver"], "1.7.0");
  EXPECT_EQ(host["port"], port);
  EXPECT_EQ(host["via"], Json({{"name", ""}, {"label", ""}, {"kind", "local"}, {"kindLabel", "máy này"},
                               {"ip", "127.0.0.1"}}));
  EXPECT_EQ(host["lockDrop"], false);
  EXPECT_EQ(host["lockCopy"], true);

  // Machines with Resolume: this node first, then the peers that announce one.
  ASSERT_EQ(v["machines"].size(), 3u) << v["machines"];
  // Comparing the whole object also proves which keys are left out: with Resolume off, this node's
  // entry has no clip count, and it carries no version here, unlike its entry in the store.
  EXPECT_EQ(v["machines"][0], Json({{"id", cfg.nodeId}, {"name", "Máy chiếu"}, {"os", node::systemName()}, {"self", true},
                                    {"online", true}, {"res", "off"}, {"locked", true}}));
  Json r = byId(v["machines"], res.id);
  EXPECT_EQ(r["res"], "ok");
  EXPECT_EQ(r["locked"], true);
  EXPECT_EQ(r["self"], false);
  EXPECT_EQ(r["kind"], "manual");
  EXPECT_FALSE(r.contains("noRecv"));
  EXPECT_FALSE(r.contains("old")) << "only the store says whether a version is old";
  Json q = byId(v["machines"], quiet.id);
  EXPECT_EQ(q["res"], "off");
  EXPECT_EQ(q["noRecv"], true);
  EXPECT_TRUE(byId(v["machines"], store.id).is_null()) << "a machine without Resolume replaces no clips";

  // Machines that keep files.
  ASSERT_EQ(v["store"].size(), 3u) << v["store"];
  // The same node, but `locked` is false and `res` is empty: the store entry does not carry over
  // the lock on clip replacement or the state of Resolume.
  EXPECT_EQ(v["store"][0], Json({{"id", cfg.nodeId}, {"name", "Máy chiếu"}, {"os", node::systemName()}, {"self", true},
                                 {"online", true}, {"res", ""}, {"locked", false}, {"ver", "1.7.0"}}));
  EXPECT_EQ(byId(v["store"], store.id)["old"], true);
  EXPECT_EQ(byId(v["store"], store.id)["res"], "");
  EXPECT_FALSE(byId(v["store"], res.id).contains("old"));
  EXPECT_TRUE(byId(v["store"], quiet.id).is_null()) << "neither receives nor keeps";

  // A guest session on the loopback connection: a guest, but no hand-off (that is
  // for callers on another machine, see the network lab test).
  std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  // The connection still comes from this machine; what differs from the operator's request above
  // is the cookie and the host name.
  Call c;
  c.target = "/ui/guest";
  c.hostHeader = "show.example";
  c.headers = {{"Cookie", "cbts=" + guest}};
  Json gv = request(port, c).json();
  EXPECT_EQ(gv["operator"], false);
  EXPECT_FALSE(gv.contains("handoff"));
}

TEST(GuestView, ThisNodesResolumeShowsWithItsClipCount) {
  fakes::FakeResolume fake(show());
  const int fakePort = fake.start();
  TempDir dir;
  auto node = startProgram(dir, [&](node::Config& c) { c.resolumePort = fakePort; });
  Json self;
  // `clips` is absent until the node has read the clips, which comes after it first reaches
  // Resolume, so the wait asks for both. The node's own entry is the first in the list.
  EXPECT_TRUE(eventually([&] {
    self = get(node->port(), "/ui/guest").json()["machines"][0];
    return self["res"] == "ok" && self.contains("clips");
  }, 20s)) << self;
  EXPECT_EQ(self["clips"], 4);
}

// The guest page asks at every status beat: an unchanged view answers a bare 304
// to the tag the page holds, and a change gives the whole view with a new tag.
TEST(GuestView, AnUnchangedViewCostsABare304) {
  TempDir dir;
  auto node = startProgram(dir, [](node::Config& c) { c.nodeName = "Máy chiếu"; });
  const int port = node->port();
  Reply first = get(port, "/ui/guest");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  // Works only while the view holds nothing that changes by itself, such as a clock or a counter.
  // Adding such a field would give a new tag at each request, and this 304 would be lost.
  Reply same = get(port, "/ui/guest", {{"If-None-Match", tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.headers.get("ETag"), tag);
  // The tag compares as a cache sends it: weak (as a compressed view carries it),
  // or among others.
  EXPECT_EQ(get(port, "/ui/guest", {{"If-None-Match", "W/" + tag}}).status, 304);
  // The header may list several tags; one match among them is enough.
  EXPECT_EQ(get(port, "/ui/guest", {{"If-None-Match", "\"g0\", " + tag}}).status, 304);
  // A tag of another view, or none, gets the view.
  EXPECT_EQ(get(port, "/ui/guest", {{"If-None-Match", "\"g0\""}}).status, 200);

  ASSERT_EQ(pagePost(port, "/ui/rename", R"({"name":"Máy mới"})").status, 200);
  // Sends the old tag on purpose: the new name is part of the view, so the tag must no longer
  // match and the whole view comes back.
  Reply changed = get(port, "/ui/guest", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json()["host"]["name"], "Máy mới");
  EXPECT_NE(changed.headers.get("ETag"), tag);
}

TEST(GuestView, AGuestReachesOnlyTheGuestRoutes) {
  TempDir dir;
  node::Config cfg;
  auto node = startProgram(dir, [](node::Config& c) { c.guestPass = "guest-record"; }, &cfg);
  std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  // Sends the same `X-Cbt-UI` header as the operator's calls, so a refusal below is about the
  // guest session and not about a missing header.
  auto asGuest = [&](const std::string& method, const std::string& target, const std::string& body = "{}") {
    Call c;
    c.method = method;
    c.target = target;
    c.body = method == "GET" ? "" : body;
    c.hostHeader = "show.example";
    c.headers = {{"Cookie", "cbts=" + guest}, {"X-Cbt-UI", "1"}};
    return request(node->port(), c);
  };
  EXPECT_EQ(asGuest("GET", "/ui/guest").status, 200);
  // Nothing has been uploaded under this name, and the question is still answered with 200.
  EXPECT_EQ(asGuest("GET", "/ui/upload/part?name=a.mov&batch=b").status, 200);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"POST", "/ui/rename"},
                                                                                  {"POST", "/ui/songname"},
                                                                                  {"POST", "/ui/config"},
                                                                                  {"GET", "/ui/state"},
                                                                                  {"POST", "/ui/boxlock"}}) {
    // One body serves all the routes: it holds the fields that renaming and song titles need, so
    // the request is not turned down for an incomplete body.
    auto r = asGuest(method, target, R"({"name":"x","song":"1"})");
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.json()["error"], "máy khách chỉ được thay file") << target;
  }
  // Read from the file on disk, to show that the refused song title was not stored before the
  // refusal.
  EXPECT_EQ(Json::parse(readFile(dir / "config.json"))["songNames"], nullptr);
}

TEST(GuestJob, AGuestSendsOnlyWhatItUploadedWithinTheGuestRules) {
  TempDir dir;
  node::Config cfg;
  auto node = startProgram(
      dir,
      [&](node::Config& c) {
        c.nodeName = "Máy chiếu";
        c.guestPass = "guest-record";
        c.mediaRoot = (dir / "media").string();
      },
      &cfg);
  const int port = node->port();
  const std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  auto asGuest = [&](const std::string& method, const std::string& target, const std::string& body) {
    Call c;
    c.method = method;
    c.target = target;
    c.body = body;
    c.hostHeader = "show.example";
    c.headers = {{"Cookie", "cbts=" + guest}, {"X-Cbt-UI", "1"}};
    return request(port, c);
  };

  // The reply names the stored file and its batch folder. Both go back to the node in the jobs
  // below, as the guest page would send them.
  auto mine = asGuest("POST", "/ui/upload?name=30.1%20Intro.mov&batch=b&copy=1", "guest bytes");
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string path = mine.json()["path"], root = mine.json()["root"];
  // No cookie, so this is the operator's upload. It uses the same batch name as the guest's, so
  // the two must be told apart by who sent them.
  Call op;
  op.method = "POST";
  op.target = "/ui/upload?name=30.2%20Verse.mov&batch=b";
  op.body = "operator bytes";
  op.headers = {{"X-Cbt-UI", "1"}};
  auto theirs = request(port, op);
  ASSERT_EQ(theirs.status, 200) << theirs.body;

  struct Case {
    Json body;
    int status;
    std::string error;
  } refused[] = {
      {{{"paths", {path}}, {"pin", {{"layer", 1}, {"clip", 1}}}, {"root", "/"}}, 403, "chọn ô clip rồi bấm Thay file"},
      {{{"paths", {path}}, {"root", root}}, 403, "chỉ gửi được file vừa tải lên"},
      {{{"paths", {path, theirs.json()["path"]}}, {"targets", Json::array()}, {"self", true}}, 403,
       "chỉ gửi được file vừa tải lên"},
      {{{"paths", {root}}, {"copy", true}, {"targets", Json::array()}, {"self", true}}, 403,
       "chỉ gửi được file vừa tải lên"},
      {{{"paths", {path}}, {"targets", Json::array()}}, 403, "chưa chọn máy nhận"},
  };
  // The first case also has a bad root but gets the answer about the pin, which is looked at
  // first. The last one has a valid file and so gets as far as the check for targets.
  for (const auto& c : refused) {
    auto r = asGuest("POST", "/ui/job", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.body;
  }

  // The node's own id as target stands for this machine. The request claims to be approved, which
  // the job must not take over.
  auto sent = asGuest("POST", "/ui/job",
                      Json{{"paths", {path}}, {"targets", {cfg.nodeId}}, {"label", "Intro"}, {"approved", true}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json job = sent.json()["job"];
  EXPECT_EQ(job["guest"], true);
  // Read with a default because the key may be left out when it is false.
  EXPECT_EQ(job.value("approved", false), false);
  EXPECT_EQ(job["label"], "Khách · Intro");

  // The operator locks clip replacement here: a guest's drop job has nowhere to go,
  // a copy job still does.
  ASSERT_EQ(pagePost(port, "/ui/config", R"({"locked":true})").status, 200);
  auto locked = asGuest("POST", "/ui/job", Json{{"paths", {path}}, {"targets", {cfg.nodeId}}}.dump());
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.json()["error"], "đang khoá thay file: Máy chiếu");
  auto copy = asGuest("POST", "/ui/job",
                      Json{{"paths", {path}}, {"copy", true}, {"root", root}, {"targets", {cfg.nodeId}}}.dump());
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(copy.json()["job"]["guest"], true);
}

TEST(Names, RenamesAndSongTitlesReachThePeersOrNameTheOnesThatFailed) {
  TempDir da, db;
  node::Config cb;
  // Started before A, whose configuration needs B's port.
  auto b = startProgram(db, [](node::Config& c) { c.nodeName = "Máy B"; }, &cb);
  FakePeer broken(announce("dddd000000000004", "Máy hỏng"));
  auto a = startProgram(da, [&](node::Config& c) {
    c.nodeName = "Máy A";
    c.manualPeers = {"127.0.0.1:" + std::to_string(b->port()), broken.addr()};
  });
  // A has to know both peers as online before it can pass a change on to them or name them in an
  // error.
  viewWith(a->port(), {cb.nodeId, "dddd000000000004"});
  // Reads the file anew at each call, so it shows what B has stored at that moment.
  auto configB = [&] { return Json::parse(readFile(db / "config.json")); };

  // Renaming another machine: its own configuration changes, and this node shows the
  // new name at once.
  auto ok = pagePost(a->port(), "/ui/rename", Json{{"node", cb.nodeId}, {"name", "  Máy B mới "}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(configB()["nodeName"], "Máy B mới");
  EXPECT_EQ(byId(get(a->port(), "/ui/guest").json()["store"], cb.nodeId)["name"], "Máy B mới");

  // A blank name for another machine comes back as 502, with that machine's name in front of the
  // reason; a blank name for this node, further down, is a plain 400.
  auto blank = pagePost(a->port(), "/ui/rename", Json{{"node", cb.nodeId}, {"name", "  "}}.dump());
  EXPECT_EQ(blank.status, 502);
  EXPECT_EQ(blank.json()["error"], "không đổi được tên Máy B mới: tên máy không được để trống");
  auto failed = pagePost(a->port(), "/ui/rename", Json{{"node", "dddd000000000004"}, {"name", "X"}}.dump());
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json()["error"], "không đổi được tên Máy hỏng: hỏng");
  // A rename that the peer refused must not change the name shown here.
  EXPECT_EQ(byId(get(a->port(), "/ui/guest").json()["machines"], "dddd000000000004")["name"], "Máy hỏng");
  auto self = pagePost(a->port(), "/ui/rename", R"({"name":"   "})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.json()["error"], "tên máy không được để trống");
  // An empty `node` means this machine, the same as leaving it out.
  ASSERT_EQ(pagePost(a->port(), "/ui/rename", R"({"node":"","name":"Máy A2"})").status, 200);
  EXPECT_EQ(get(a->port(), "/ui/whoami").json()["name"], "Máy A2");

  // A song title: stored here and on every peer that answers; the others are named.
  auto song = pagePost(a->port(), "/ui/songname", R"({"song":"007","name":"Mở màn"})");
  ASSERT_EQ(song.status, 200) << song.body;
  // Leading zeros are dropped, so "007" is stored as song "7" and both spellings reach one entry.
  // A peer that fails does not fail the request; its name is listed under `failed`.
  EXPECT_EQ(song.json(), Json({{"ok", true}, {"failed", {"Máy hỏng"}}, {"songNames", {{"7", "Mở màn"}}}}));
  EXPECT_EQ(configB()["songNames"], Json({{"7", "Mở màn"}}));
  // The exact list shows that each change was sent to the peer once, without a second try.
  EXPECT_EQ(broken.calls(), (std::vector<std::string>{"POST /api/v1/rename", "POST /api/v1/songname"}));
  auto bad = pagePost(a->port(), "/ui/songname", R"({"song":"7a","name":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "số bài không hợp lệ");
  EXPECT_EQ(broken.calls().size(), 2u) << "a refused title is not passed on";

  // A title of spaces removes the entry, here and on B. What stays is an empty object, not null,
  // so a map that was emptied differs from one never set.
  auto cleared = pagePost(a->port(), "/ui/songname", R"({"song":"7","name":" "})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json()["songNames"], Json::object());
  EXPECT_EQ(configB()["songNames"], Json::object());
  auto logs = get(a->port(), "/ui/logs").body;
  EXPECT_NE(logs.find("đặt tên bài 7: Mở màn"), std::string::npos);
  EXPECT_NE(logs.find("bài 7: về tên tự động"), std::string::npos);
}

// With nobody to tell, `failed` is null and not an empty list, so a page that reads it has to
// accept both null and a list of names.
TEST(Names, NoOnlinePeersMeansNothingFailed) {
  TempDir d;
  auto n = startProgram(d, [](node::Config&) {});
  auto r = pagePost(n->port(), "/ui/songname", R"({"song":"12","name":"Kết"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"failed", nullptr}, {"songNames", {{"12", "Kết"}}}}));
}

}  // namespace
}  // namespace cuebolt::test
