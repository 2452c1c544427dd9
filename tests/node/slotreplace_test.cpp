// Manual slot replacement: the job one cell asks for, and the two page routes that
// make it from an upload or a path on this machine.
#include "node/api/slotreplace.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/state/store.h"
#include "node/peers/peers.h"
#include "origin_rig.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {

// A table over the pure request: who the target is, which wishes survive, and what the label says.
TEST(SlotRequest, OneFilePinnedToOneCellOfOneMachine) {
  const std::string self = "selfselfselfself", peer = "peerpeerpeerpeer";
  struct Case {
    node::SlotAsk ask;
    std::string target;
    bool self, guest, approved;
    std::map<std::string, std::string> links;
    std::string label;
    const char* why;
  } cases[] = {
      {{.node = "", .layer = 2, .clip = 5, .path = "/show/02 Song.mov", .approved = true, .link = "wifi"},
       self, true, false, true, {}, "Thay tay L2·C5 → Máy A: 02 Song.mov",
       "this machine by an empty id; no link kind towards itself"},
      {{.node = self, .layer = 2, .clip = 5, .path = "/show/02 Song.mov"},
       self, true, false, false, {}, "Thay tay L2·C5 → Máy A: 02 Song.mov", "this machine by its own id"},
      {{.node = peer, .layer = 12, .clip = 1, .path = "/show/x/Intro.mov", .link = "ethernet"},
       peer, false, false, false, {{peer, "ethernet"}}, "Thay tay L12·C1 → Máy A: Intro.mov",
       "another machine with the link kind asked for"},
      {{.node = peer, .layer = 1, .clip = 1, .path = "/show/Intro.mov"},
       peer, false, false, false, {}, "Thay tay L1·C1 → Máy A: Intro.mov", "no link kind: the node chooses"},
      {{.node = "", .layer = 2, .clip = 5, .path = "/show/02 Song.mov", .guest = true, .approved = true},
       self, true, true, false, {}, "Khách · Thay tay L2·C5 → Máy A: 02 Song.mov",
       "a guest's job is marked and never approved"},
  };
  for (const auto& c : cases) {
    // The machine name passed in is the same for each row, so the labels say "Máy A" whether the
    // target is this machine or the peer.
    node::JobRequest req = node::slotRequest(c.ask, self, "Máy A");
    EXPECT_EQ(req.paths, std::vector<std::string>{c.ask.path}) << c.why;
    EXPECT_EQ(req.targets, std::vector<std::string>{c.target}) << c.why;
    // An empty id and the node's own id must both end as this machine, with the full id in the
    // targets and the flag set.
    EXPECT_EQ(req.self, c.self) << c.why;
    EXPECT_EQ(req.pin, (node::Pin{.layer = c.ask.layer, .clip = c.ask.clip})) << c.why;
    EXPECT_EQ(req.guest, c.guest) << c.why;
    // The guest row asks for approval and must not get it: being a guest overrides what the
    // request says.
    EXPECT_EQ(req.approved, c.approved) << c.why;
    EXPECT_FALSE(req.copy) << c.why;
    EXPECT_EQ(req.root, "") << c.why;
    // The first row asks for wifi and still expects an empty map, since the file does not travel
    // to another machine. For the peer, the kind is kept under the peer's id.
    EXPECT_EQ(req.links, c.links) << c.why;
    EXPECT_EQ(req.label, c.label) << c.why;
  }
}

// A node named "Máy chiếu" that places files in Resolume (none answers) and lets
// guests in.
class SlotRoutesTest : public ::testing::Test {
 protected:
  // The settings are written before the node starts, so it reads them at startup. The inner block
  // lets go of the config handle first, so that two owners do not hold the same folder's settings
  // at once.
  void SetUp() override {
    {
      auto store = node::loadConfig(home.path());
      store->update([&](node::Config& c) {
        c.nodeName = "Máy chiếu";
        c.mediaRoot = (home / "media").string();
        c.useResolume = true;
        c.receive = true;
        // Resolume is switched on but points at a port picked as free, so these tests cover making
        // the job and not the placing of the file.
        c.resolumePort = freePort();
        c.guestPass = "guest-record";
      });
    }
    n = startNode(home.path());
    port = n->port();
    // Uploads are stored below the media root, so the expected paths follow from the root set
    // above.
    staging = home / "media" / ".Cuebolt-staging";
  }
  void TearDown() override { n->stop(); }

  // Sends the page's own header with each call. Without the guest flag the request keeps its
  // default host and counts as the operator at this machine.
  Reply post(const std::string& target, const std::string& body, bool guest = false) {
    Call c;
    c.method = "POST";
    c.target = target;
    c.body = body;
    c.headers = {{"X-Cbt-UI", "1"}};
    if (guest) {
      c.hostHeader = "show.example";  // not this machine: the cookie decides the role
      // The cookie is signed from the running node's current config and clock, and holds for 60
      // seconds, which is ample for one call.
      c.headers.emplace_back("Cookie",
                             "cbts=" + node::signSession(n->cfg().get(), "guest", 60s, node::unixNow()));
    }
    return request(port, c);
  }

  // A machine that announced itself a moment ago, takes files for Resolume and
  // never answers.
  std::string peer(const std::string& name, bool locked) {
    // The announcement is handed straight to the peer table, so no network discovery is needed and
    // the machine is known as soon as this returns. The id depends only on the lock flag: two
    // calls with the same flag describe one machine, not two.
    netx::Announce a;
    a.app = std::string(netx::kAppID);
    a.id = locked ? "10c4ed10c4ed10c4" : "0be10be10be10be1";
    a.name = name;
    // Taken from the node itself so that both are in the same group.
    a.g = n->cfg().get().group;
    a.port = freePort();
    a.recv = true;
    a.res = "ok";
    a.lock = locked;
    n->peers().seen(a, "127.0.0.1", netx::Iface{}, false);
    return a.id;
  }

  std::string self() { return n->id(); }

  // Members are destroyed in reverse order, so the node goes before the folder it works in.
  TempDir home;
  std::unique_ptr<node::Node> n;
  int port = 0;
  fs::path staging;
};

// No node is named in the query, which means this machine. The batch only picks the staging
// folder: "b1" gives "Thay tay b1".
TEST_F(SlotRoutesTest, AnUploadBecomesAJobPinnedToTheCell) {
  const std::string bytes = "operator's new intro";
  auto r = post("/ui/slot/upload" + queryOf({{"layer", "2"},
                                           {"clip", "5"},
                                           {"name", "02 Song.mov"},
                                           {"batch", "b1"},
                                           {"approved", "1"},
                                           {"link", "wifi"}}),
                bytes);
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path saved = staging / "Thay tay b1" / "02 Song.mov";
  EXPECT_EQ(r.json()["path"], saved.string());
  EXPECT_EQ(readFile(saved), bytes);

  Json job = r.json()["job"];
  EXPECT_EQ(job["label"], "Thay tay L2·C5 → Máy chiếu: 02 Song.mov");
  ASSERT_EQ(job["targets"].size(), 1u);
  EXPECT_EQ(job["targets"][0]["id"], self());
  ASSERT_EQ(job["files"].size(), 1u);
  // The query carries "2" and "5" as text; the pin must hold them as numbers, or this comparison
  // fails.
  EXPECT_EQ(job["files"][0]["pin"], Json({{"layer", 2}, {"clip", 5}}));
  EXPECT_EQ(job["approved"], true);
  // Flags that are off are left out of the job's JSON, so their absence is checked and not a false
  // value.
  EXPECT_FALSE(job.contains("guest"));
  EXPECT_FALSE(job.contains("copy"));
  // The job is this node's own, with the staged file as its source.
  auto stored = n->store().srcPath(job["id"], 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->path, saved.string());
}

TEST_F(SlotRoutesTest, AGuestIsMarkedAndRefusedBeforeAnyByteIsStored) {
  // Asks for approval each time, so the accepted upload below shows that the wish is dropped for a
  // guest.
  auto upload = [&](const std::string& node, const std::string& batch) {
    return post("/ui/slot/upload" + queryOf({{"layer", "2"},
                                           {"clip", "5"},
                                           {"node", node},
                                           {"name", "02 Song.mov"},
                                           {"batch", batch},
                                           {"approved", "1"}}),
                "guest's new intro", true);
  };
  auto ok = upload("", "g1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The folder name has letters outside ASCII. It is converted explicitly because a narrow string
  // is not taken as UTF-8 when Windows builds a path from it.
  EXPECT_EQ(ok.json()["path"], sys::utf8FromPath(staging / sys::pathFromUtf8("Khách thay g1") / "02 Song.mov"));
  Json job = ok.json()["job"];
  EXPECT_EQ(job["label"], "Khách · Thay tay L2·C5 → Máy chiếu: 02 Song.mov");
  EXPECT_EQ(job["guest"], true);
  EXPECT_FALSE(job.contains("approved")) << "a guest's job is never approved";

  // Locked here: the cell, the whole machine, or no Resolume at all.
  const std::string lockedPeer = peer("Máy khoá", true);
  struct Case {
    std::function<void(node::Config&)> set;
    std::string node;
    std::string error;
  } refused[] = {
      {[](node::Config& c) { c.lockedSlots = {"L2C5"}; }, "", "ô L2·C5 đang khoá"},
      {[](node::Config& c) { c.lockedSlots = {"L2"}; }, self(), "ô L2·C5 đang khoá"},
      {[](node::Config& c) { c.locked = true; }, "", "Máy chiếu đang khoá thay file"},
      {[](node::Config& c) { c.useResolume = false; }, "", "máy này không dùng Resolume"},
      {[](node::Config&) {}, lockedPeer, "Máy khoá đang khoá thay file"},
  };
  for (const auto& c : refused) {
    // Each row starts from an unlocked machine with Resolume on. Otherwise the lock set by the
    // third row would still stand in the fourth and could answer with the wrong reason.
    n->cfg().update([&](node::Config& cfg) {
      cfg.lockedSlots.clear();
      cfg.locked = false;
      cfg.useResolume = true;
      c.set(cfg);
    });
    // The refused rows share the batch "g2", so the one folder check after the loop covers them
    // all.
    auto r = upload(c.node, "g2");
    EXPECT_EQ(r.status, 403) << c.error;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  EXPECT_FALSE(fs::exists(staging / sys::pathFromUtf8("Khách thay g2"))) << "nothing of a refused upload is stored";

  // The slot locks of this machine are not another machine's: the same cell there
  // is accepted here.
  n->cfg().update([](node::Config& c) {
    c.useResolume = true;
    c.locked = false;
    // The same lock that refused this cell in the first row. Now the upload names another machine,
    // so it must not count.
    c.lockedSlots = {"L2C5"};
  });
  const std::string openPeer = peer("Máy mở", false);
  auto there = upload(openPeer, "g3");
  ASSERT_EQ(there.status, 200) << there.body;
  EXPECT_EQ(there.json()["job"]["label"], "Khách · Thay tay L2·C5 → Máy mở: 02 Song.mov");
  EXPECT_EQ(there.json()["job"]["targets"][0]["id"], openPeer);
}

// Two kinds of refusal: 400 for a request that is wrong in itself, 409 for a well-formed one that
// this setup cannot carry out.
TEST_F(SlotRoutesTest, UploadRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string error;
    const char* why;
  } cases[] = {
      {queryOf({{"clip", "5"}, {"name", "a.mov"}, {"batch", "r"}}), 400, "thiếu vị trí layer/clip", "no layer"},
      {queryOf({{"layer", "2"}, {"clip", "0"}, {"name", "a.mov"}, {"batch", "r"}}), 400, "thiếu vị trí layer/clip",
       "clip 0"},
      {queryOf({{"layer", "-1"}, {"clip", "3"}, {"name", "a.mov"}, {"batch", "r"}}), 400, "thiếu vị trí layer/clip",
       "negative layer"},
      {queryOf({{"layer", "2x"}, {"clip", "3"}, {"name", "a.mov"}, {"batch", "r"}}), 400, "thiếu vị trí layer/clip",
       "not a number"},
      {queryOf({{"layer", "4294967298"}, {"clip", "3"}, {"name", "a.mov"}, {"batch", "r"}}), 400,
       "thiếu vị trí layer/clip", "no cell has that number"},
      {queryOf({{"layer", "2"}, {"clip", "3"}, {"name", "notes.txt"}, {"batch", "r"}}), 400,
       "không phải file media: notes.txt", "the upload's own refusal"},
      {queryOf({{"layer", "2"}, {"clip", "3"}, {"name", "a.mov"}, {"batch", "r"}, {"node", "0123456789abcdef"}}), 409,
       "chưa có máy nào nhận (bật máy khác hoặc bật \"máy này nhận\")", "a machine nobody knows"},
  };
  // The numbers must be read whole and in range. "2x" may not pass as 2, and 4294967298 is 2^32 +
  // 2, which would turn into layer 2 if it were cut to 32 bits.
  for (const auto& c : cases) {
    auto r = post("/ui/slot/upload" + c.query, "bytes");
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.json()["error"], c.error) << c.why;
  }
  // The operator of a machine without Resolume cannot replace its cells.
  n->cfg().update([](node::Config& c) { c.useResolume = false; });
  auto off = post("/ui/slot/upload" + queryOf({{"layer", "2"}, {"clip", "3"}, {"name", "a.mov"}, {"batch", "r"}}), "x");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.json()["error"], "máy này không dùng Resolume");
  // Checked last, so it covers the table and the upload just refused.
  EXPECT_TRUE(n->store().views("", 0).empty()) << "no refusal made a job";
}

TEST_F(SlotRoutesTest, APathOnThisMachine) {
  const fs::path show = home / "show";
  fs::create_directories(show / "two");
  writeFileAtomic(show / "05 Song.mov", "the new file", 0644);
  writeFileAtomic(show / "two" / "a.mov", "a", 0644);
  writeFileAtomic(show / "two" / "b.mov", "b", 0644);
  writeFileAtomic(show / "notes.txt", "text", 0644);

  // A request that succeeds as it stands; the failing rows below are built from it.
  Json ask{{"node", ""}, {"layer", 1}, {"clip", 3}, {"path", (show / "05 Song.mov").string()}, {"approved", false},
           {"link", "wifi"}};
  auto r = post("/ui/slot/path", ask.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The upload route tells where it stored the file; here the caller already knows the path, so
  // the reply holds none.
  EXPECT_FALSE(r.json().contains("path"));
  Json job = r.json()["job"];
  EXPECT_EQ(job["label"], "Thay tay L1·C3 → Máy chiếu: 05 Song.mov");
  EXPECT_EQ(job["targets"][0]["id"], self());
  EXPECT_EQ(job["files"][0]["pin"], Json({{"layer", 1}, {"clip", 3}}));
  EXPECT_FALSE(job.contains("approved"));
  // The request asked for wifi, yet the target is this machine, so the wish leaves no trace in the
  // job.
  EXPECT_FALSE(job.contains("routes")) << "no route towards this machine itself";

  // Copies the good request and changes one key, so a refusal can only come from that key. The
  // cut-off body is written by hand because it is no valid JSON.
  auto with = [&](const char* key, const Json& v) {
    Json b = ask;
    b[key] = v;
    return b.dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
    const char* why;
  } cases[] = {
      {with("layer", 0), 400, "thiếu file hoặc vị trí", "layer 0"},
      {with("clip", -2), 400, "thiếu file hoặc vị trí", "negative clip"},
      {with("path", "  "), 400, "thiếu file hoặc vị trí", "no path"},
      {with("layer", "1"), 400, "thiếu file hoặc vị trí", "layer of the wrong type"},
      {"{\"layer\":1", 400, "thiếu file hoặc vị trí", "cut off"},
      {with("path", (show / "nothing.mov").string()), 409, "không gửi được: nothing.mov (không mở được: ",
       "a file that is not there (the system's reason follows)"},
      {with("path", (show / "notes.txt").string()), 409, "không gửi được: notes.txt (không phải file media)",
       "not a media file"},
      {with("path", (show / "two").string()), 409, "thay theo ô: chọn đúng 1 file cho 1 ô",
       "a folder of two files for one cell"},
  };
  for (const auto& c : cases) {
    auto bad = post("/ui/slot/path", c.body);
    EXPECT_EQ(bad.status, c.status) << c.why << ": " << bad.body;
    const std::string got = bad.json()["error"];
    // An expected text ending in a space is only a beginning: the system's own reason follows it
    // and differs between platforms. The other texts must match in full.
    if (endsWith(c.error, " "))
      EXPECT_TRUE(startsWith(got, c.error)) << c.why << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.why;
  }
  // The same body the operator had accepted above, so the refusal rests on the guest's role and
  // not on the request. Guests may send a file but not name one on this machine's disk.
  auto guest = post("/ui/slot/path", ask.dump(), true);
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.json()["error"], "máy khách chỉ được thay file");
}

}  // namespace
}  // namespace cuebolt::test
