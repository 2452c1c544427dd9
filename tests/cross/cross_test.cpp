// Two node programs of different platforms work together: this build's Linux
// program and the Windows build under Wine, on loopback (and in network namespaces
// for discovery). A copy job of a folder crosses in each direction and every file
// lands whole; a replace job puts its file into the receiver's (fake) Resolume and
// an undo takes it back out; and the two find each other on a link by discovery
// alone. The Linux–Linux pairs run the same tests with nothing crossed. The Windows
// program's supervisor and worker are run as the launcher runs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "fakes/fake_resolume.h"
#include "fakes/movie.h"
#include "harness/harness.h"
#include "support/netns.h"
#include "transfer/sha256.h"
#include "support/built_paths.h"

namespace cuebolt::test {
namespace {

using testsupport::NetnsLab;

enum class Os { Linux, Windows };

// The Windows program: CUEBOLT_CROSS_EXE of the environment, else the one the
// build was configured with ("" when there is none).
std::string windowsProgram() {
  if (const char* e = std::getenv("CUEBOLT_CROSS_EXE"); e && *e) return e;
  return built::kCrossExe;
}

bool haveWindows() {
  std::error_code ec;
  const auto exe = windowsProgram();
  return !exe.empty() && fs::exists(exe, ec);
}

struct Pair {
  Os from, to;
};

std::string osName(Os os) { return os == Os::Linux ? "Linux" : "Windows"; }

std::ostream& operator<<(std::ostream& os, const Pair& p) { return os << osName(p.from) << " to " << osName(p.to); }

std::string pairName(const ::testing::TestParamInfo<Pair>& info) {
  return osName(info.param.from) + "To" + osName(info.param.to);
}

// Linux to Linux always; both crossings when the Windows program is there.
std::vector<Pair> pairs() {
  std::vector<Pair> out{{Os::Linux, Os::Linux}};
  if (haveWindows()) {
    out.push_back({Os::Linux, Os::Windows});
    out.push_back({Os::Windows, Os::Linux});
  }
  return out;
}

// One node program of either platform in a folder of its own.
struct Side {
  explicit Side(Os os) : os(os) {}
  Os os;
  TempDir home;
  int port = 0;
  std::string id;
  std::unique_ptr<NodeProcess> proc;

  // A path as this node names it.
  std::string path(const fs::path& p) const { return os == Os::Windows ? windowsPath(p) : p.string(); }
  fs::path media() const { return home / "media"; }

  // The node's configuration before it starts: its media folder and whatever the
  // test adds (paths in it already in the node's own form).
  void configure(Json cfg) {
    cfg["mediaRoot"] = path(media());
    cfg["speedLimitMBps"] = 0;
    fs::create_directories(media());
    writeFileAtomic(home / "config.json", cfg.dump(), 0600);
  }
  // Starts the program; `env` for discovery in a namespace (BOLTCUE_QUIET off).
  void start(int askedPort, std::map<std::string, std::string> env = {}) {
    NodeProcess::Options o{.dir = home.path(), .port = askedPort, .env = std::move(env)};
    if (os == Os::Windows) {
      o.program = windowsProgram();
      o.wine = true;
    }
    proc = std::make_unique<NodeProcess>(std::move(o));
    port = proc->port();
    id = state()["status"]["id"];
  }
  Json state() const {
    auto r = request(port, Call{.target = "/ui/state", .timeout = 30s});
    if (r.status != 200) throw std::runtime_error("state: " + std::to_string(r.status) + " " + r.body);
    return r.json();
  }
  bool online(const std::string& peer) const {
    const Json st = state();
    for (const auto& p : st["peers"])
      if (p["id"] == peer && p["online"] == true) return true;
    return false;
  }
  // This node's own item states of a job, as its page shows them (null before it has them).
  Json items(const std::string& job) const {
    const Json st = state();
    for (const auto& v : st["jobs"])
      if (v["job"]["id"] == job && v["states"].contains(id)) return v["states"][id];
    return nullptr;
  }
  // Stops the program as an operator would; it must end on its own (one that does
  // not is killed when proc goes).
  void stop() {
    if (!proc) return;
    try {
      int code = proc->stop(SIGTERM, 30s);
      EXPECT_EQ(code, 0) << osName(os) << " node: " << proc->output();
    } catch (const std::exception& e) {
      ADD_FAILURE() << osName(os) << " node: " << e.what() << "\n" << proc->output();
    }
    proc.reset();
  }
};

// Two nodes on loopback, each the other's manual peer, started and online to
// each other. `setup` adds to either side's configuration ('a' the sender, 'b' the
// receiver) before it starts.
struct Duo {
  Duo(Pair p, const std::function<void(char, Json&)>& setup = {}) : a(p.from), b(p.to) {
    const int pa = freePort(), pb = freePort();
    for (Side* s : {&a, &b}) {
      Json cfg;
      cfg["manualPeers"] = {"127.0.0.1:" + std::to_string(s == &a ? pb : pa)};
      if (setup) setup(s == &a ? 'a' : 'b', cfg);
      s->configure(cfg);
    }
    a.start(pa);
    b.start(pb);
  }
  ~Duo() {
    a.stop();
    b.stop();
  }
  bool joined() {
    return eventually([&] { return a.online(b.id) && b.online(a.id); }, 60s);
  }
  Side a, b;
};

bool phasesAll(const Json& items, size_t count, const std::string& phase) {
  if (!items.is_array() || items.size() != count) return false;
  for (const auto& it : items)
    if (it["phase"] != phase) return false;
  return true;
}

std::string phasesOf(const Json& items) {
  std::string out;
  if (!items.is_array()) return items.dump();
  for (const auto& it : items)
    if (it["phase"] != "saved") out += it["phase"].get<std::string>() + ": " + it.value("msg", "") + "\n";
  return out;
}

class Copy : public ::testing::TestWithParam<Pair> {};

// 200 files of every size from empty to a few MiB, under folders and with names
// in Vietnamese (the bytes a path crosses platforms in), each checked by its
// SHA-256 on the receiver's disk.
TEST_P(Copy, AFolderOf200FilesArrivesWhole) {
  Duo d(GetParam());
  ASSERT_TRUE(d.joined()) << d.a.state()["peers"].dump() << d.b.state()["peers"].dump();
  TempDir src;
  const fs::path show = src / "Buổi diễn";
  std::mt19937_64 rng(200);
  std::map<std::string, std::string> sums;  // relative path -> SHA-256
  for (int i = 0; i < 200; ++i) {
    const std::string folder = i % 3 == 0 ? "" : (i % 3 == 1 ? "Cảnh 1/" : "Cảnh 2/Âm thanh/");
    const std::string rel = folder + "Bài hát " + std::to_string(100 + i) + (i % 2 ? ".mov" : ".wav");
    size_t size = i == 0 ? 0 : (i == 1 ? (5u << 20) + 3 : rng() % (256u << 10));
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    fs::create_directories((show / rel).parent_path());
    writeFileAtomic(show / rel, bytes, 0644);
    sums[rel] = transfer::sha256Hex(bytes);
  }

  auto made =
      pagePost(d.a.port, "/ui/job",
               dumpJSON(Json{{"paths", {d.a.path(show)}}, {"copy", true}, {"self", false}, {"targets", {d.b.id}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const Json job = made.json()["job"];
  const std::string id = job["id"];
  ASSERT_EQ(job["files"].size(), sums.size());

  Json items;
  ASSERT_TRUE(eventually(
      [&] {
        items = d.b.items(id);
        return phasesAll(items, sums.size(), "saved");
      },
      180s))
      << phasesOf(items) << d.b.proc->output();
  const fs::path root = d.b.media() / ("Buổi diễn " + job["stamp"].get<std::string>());
  size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++found;
    const std::string rel = fs::relative(e.path(), root).string();
    ASSERT_TRUE(sums.contains(rel)) << "unexpected file " << rel;
    EXPECT_EQ(transfer::sha256Hex(readFile(e.path())), sums[rel]) << rel;
  }
  EXPECT_EQ(found, sums.size());
  // The sender hears the receiver's own final states.
  EXPECT_TRUE(eventually(
      [&] {
        const Json st = d.a.state();
        for (const auto& v : st["jobs"])
          if (v["job"]["id"] == id && v["states"].contains(d.b.id))
            return phasesAll(v["states"][d.b.id], sums.size(), "saved");
        return false;
      },
      60s));
}

INSTANTIATE_TEST_SUITE_P(Pairs, Copy, ::testing::ValuesIn(pairs()), pairName);

class Replace : public ::testing::TestWithParam<Pair> {};

// The receiver's Resolume plays "30.1 Intro" in a cell; a new "30.1 Intro" sent
// from the other node replaces it there, and the operator on the sender undoes it.
TEST_P(Replace, AFileSentReplacesItsClipInTheReceiversResolumeAndUndoPutsTheOldOneBack) {
  TempDir showDir;
  const std::string old = (showDir / "30.1 Intro.mov").string();
  writeFileAtomic(old, mov::video("DXD3", 1920, 1080, 1100), 0644);
  const Pair pair = GetParam();
  // Resolume names its files as the receiver's platform does.
  const std::string oldAsNamed = pair.to == Os::Windows ? windowsPath(old) : old;
  fakes::FakeResolume fake(Json{
      {"layers",
       Json::array({{{"name", "Songs"},
                     {"clips", Json::array({{{"path", oldAsNamed}, {"name", "30.1 Intro"}}, Json::object()})}}})}});
  fake.refuseUpgrade(404);
  const int resPort = fake.start();
  Duo d(pair, [&](char side, Json& c) {
    if (side != 'b') return;
    c["useResolume"] = true;
    c["resolumeHost"] = "127.0.0.1";
    c["resolumePort"] = resPort;
    c["noRealtime"] = true;
    c["autoApply"] = true;
    c["livePolicy"] = "now";
  });
  ASSERT_TRUE(d.joined()) << d.a.state()["peers"].dump() << d.b.state()["peers"].dump();
  ASSERT_TRUE(eventually(
      [&] {
        Json res = d.b.state()["status"]["res"];
        return res.is_object() && res["online"] == true && res["index"]["at"].get<int64_t>() > 0;
      },
      60s))
      << d.b.state()["status"].dump();
  TempDir src;
  const std::string bytes = mov::video("DXD3", 1920, 1080, 700000);
  writeFileAtomic(src / "30.1 Intro.mov", bytes, 0644);

  auto made = pagePost(d.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {d.a.path(src / "30.1 Intro.mov")}}, {"targets", {d.b.id}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string job = made.json()["job"]["id"];
  auto item = [&] {
    Json items = d.b.items(job);
    return items.is_array() && !items.empty() ? items[0] : Json::object();
  };
  auto playing = [&] {
    try {
      return fake.clip(1, 1).at("video").at("fileinfo").at("path").get<std::string>();
    } catch (...) {
      return std::string();
    }
  };

  ASSERT_TRUE(eventually([&] { return item().value("phase", "") == "done"; }, 120s)) << item().dump();
  const Json done = item();
  const std::string now = done.value("new", "");
  ASSERT_FALSE(now.empty()) << done.dump();
  EXPECT_EQ(playing(), now);
  ASSERT_EQ(done["old"].size(), 1u) << done.dump();
  EXPECT_EQ(done["old"][0]["pos"], "L1·C1");
  EXPECT_EQ(done["old"][0]["path"], oldAsNamed);
  // The file Resolume was given is the one sent, whole, on the receiver's disk.
  const fs::path landed = pair.to == Os::Windows ? linuxPath(now) : fs::path(now);
  EXPECT_EQ(transfer::sha256Hex(readFile(landed)), transfer::sha256Hex(bytes)) << landed;

  auto undo =
      pagePost(d.a.port, "/ui/cmd", dumpJSON(Json{{"node", d.b.id}, {"job", job}, {"idx", 0}, {"action", "undo"}}));
  ASSERT_EQ(undo.status, 200) << undo.body;
  ASSERT_TRUE(eventually([&] { return item().value("phase", "") == "undone"; }, 60s)) << item().dump();
  EXPECT_EQ(playing(), oldAsNamed);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Replace, ::testing::ValuesIn(pairs()), pairName);

class Discovery : public ::testing::TestWithParam<Pair> {};

// Each node alone in a namespace of its own on one link, discovery on: they find
// each other by IPv4 broadcast alone, and by IPv6 multicast alone.
TEST_P(Discovery, NodesFindEachOtherOnALink) {
  CUEBOLT_REQUIRE_NETNS();
  constexpr int kPort = 40500;
  struct Family {
    const char* what;
    bool ipv4, ipv6;
  };
  for (Family f : {Family{"IPv4", true, false}, Family{"IPv6", false, true}}) {
    SCOPED_TRACE(f.what);
    NetnsLab lab({.members = 2, .ipv4 = f.ipv4, .ipv6 = f.ipv6});
    std::vector<std::unique_ptr<Side>> sides;
    for (int i = 0; i < 2; ++i) {
      sides.push_back(std::make_unique<Side>(i == 0 ? GetParam().from : GetParam().to));
      Side& s = *sides.back();
      Json cfg;
      cfg["group"] = "cbt";
      cfg["nodeName"] = "node " + std::to_string(i);
      s.configure(cfg);
      lab.run(i, [&] { s.start(kPort, {{"BOLTCUE_QUIET", ""}}); });
    }
    auto peerSeen = [&](int i) {
      return lab.run(i, [&] {
        Json st = sides[i]->state();
        for (const auto& p : st["peers"])
          if (p["id"] == sides[1 - i]->id && p["online"] == true) return p;
        return Json();
      });
    };
    ASSERT_TRUE(eventually([&] { return !peerSeen(0).is_null() && !peerSeen(1).is_null(); }, 60s))
        << lab.run(0, [&] { return sides[0]->state().dump(); }) << lab.run(1, [&] { return sides[1]->state().dump(); });
    for (int i = 0; i < 2; ++i) {
      Json p = peerSeen(i);
      EXPECT_EQ(p["name"], "node " + std::to_string(1 - i));
      EXPECT_EQ(p["port"], kPort);
      EXPECT_EQ(p["os"], osName(i == 0 ? GetParam().to : GetParam().from));  // as each system names itself
      const std::string ip = p["ip"];
      if (f.ipv4)
        EXPECT_EQ(ip, lab.ipv4(1 - i));
      else
        EXPECT_EQ(ip.substr(0, ip.find('%')), lab.linkLocal6(1 - i)) << ip;
    }
    for (int i = 0; i < 2; ++i) lab.run(i, [&] { sides[i]->stop(); });
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Discovery, ::testing::ValuesIn(pairs()), pairName);

// The Windows program's roles under Wine: a supervisor, started as the launcher
// starts it, keeps a hidden worker of its own; a restart asked from the page brings
// a new worker at once, and a quit ends the worker with its marker and the
// supervisor with it.
TEST(WindowsRoles, TheSupervisorKeepsItsWorkerAndEndsWithIt) {
  if (!haveWindows()) GTEST_SKIP() << "no Windows program";
  TempDir home;
  NodeProcess supervisor(NodeProcess::Options{
      .dir = home.path(), .port = freeBasePort(), .program = windowsProgram(), .wine = true, .role = "--service"});
  const Json first = Json::parse(readFile(home / "run.json"));
  const Reply ping = get(first["port"].get<int>(), "/api/v1/ping");
  ASSERT_EQ(ping.status, 200);
  EXPECT_EQ(ping.json()["os"], "Windows");

  ASSERT_EQ(pagePost(first["port"].get<int>(), "/ui/restart", "{}").status, 200);
  Json second;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          second = Json::parse(readFile(home / "run.json"));
          return second["boot"] != first["boot"] && get(second["port"].get<int>(), "/api/v1/ping").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s))
      << supervisor.output();
  EXPECT_NE(second["pid"], first["pid"]);

  supervisor.waitRunFile();  // the new worker's port, where the quit goes
  EXPECT_EQ(supervisor.stop(SIGTERM, 60s), 0) << supervisor.output();
  EXPECT_TRUE(fs::exists(home / "worker.stopped"));
}

}  // namespace
}  // namespace cuebolt::test
