// The JSON forms of the records that peers exchange, pages read and files keep,
// held against stored copies byte for byte: a change of a key, its order, or of
// when a key is left out shows here before it reaches a peer or a saved file.
//
// Each file under tests/node/golden/ holds one record's instances by label (an
// empty one and a full one at least), pretty-printed. The test writes the same
// instances and compares the text; then it reads the stored text back into fresh
// records and writes them again, which must give the same text. A file is never
// rewritten by the test: on a mismatch the text written is left in the build folder
// (golden-actual/) for review.
#include <gtest/gtest.h>

#include <concepts>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "match/index.h"
#include "netx/announce.h"
#include "node/api/guest.h"
#include "node/api/locks.h"
#include "node/api/status.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/records.h"
#include "node/jobs/routing.h"
#include "node/jobs/watch.h"
#include "node/peers/peers.h"
#include "node/placement/resmgr.h"
#include "node/placement/resviews.h"
#include "node/remote/manager.h"
#include "node/shares/shares.h"
#include "resolume/deck.h"
#include "resolume/replace.h"
#include "resolume/scan.h"
#include "resolume/watcher.h"
#include "support/built_paths.h"

namespace cuebolt::node {
namespace {

namespace fs = std::filesystem;

// A vector of pairs rather than a map, so the labels go into the written object in the order a
// test lists them. A label listed twice would overwrite its first value, so labels must differ
// within one call.
template <class T>
using Labelled = std::vector<std::pair<std::string, T>>;

// Holds when a `fromJSON(const Json&, T&)` can be found for T. When it does not hold, nothing
// fails to compile: checkGolden drops its reading half for that record and compares the written
// text alone.
template <class T>
concept ReadableRecord = requires(const Json& j, T& v) { fromJSON(j, v); };

// Opened in binary so that line ends arrive as stored on every platform. A file that cannot be
// opened yields an empty string, which checkGolden reports as a missing stored file.
std::string goldenText(const std::string& name) {
  std::ifstream in(fs::path(built::kGoldenDir) / (name + ".json"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites what an earlier run left under the same name. Binary again, so the kept text can be
// compared with the stored file byte for byte.
void keepActual(const std::string& name, const std::string& text) {
  fs::path dir = fs::path(built::kBinaryDir) / "golden-actual";
  fs::create_directories(dir);
  std::ofstream(dir / (name + ".json"), std::ios::binary) << text;
}

// Works in two passes: instances to text against the file, then file to instances to text against
// the same file. The ASSERT inside returns from this function alone, so a test goes on to its next
// record after one without a stored file.
template <class T>
void checkGolden(const std::string& name, const Labelled<T>& cases) {
  SCOPED_TRACE(name);
  OJson written = OJson::object();
  for (const auto& [label, v] : cases) written[label] = toOJson(v);
  // The stored files end in one line end, which the JSON dump does not give by itself; the
  // read-back comparison below adds it again.
  const std::string got = dumpJSONIndent(written) + "\n";
  const std::string want = goldenText(name);
  // Has to come before the ASSERT, which returns at once: a record whose file does not exist yet
  // still leaves its text in golden-actual/, from which the first stored copy can be made.
  if (got != want) keepActual(name, got);
  ASSERT_FALSE(want.empty()) << "no stored file for " << name;
  EXPECT_EQ(got, want);

  // Records only pages read have no reading side.
  if constexpr (ReadableRecord<T>) {
    // Parses the stored text, not the text just written, so the reader is tried on what older
    // files and peers hold even when the writer has changed.
    const Json stored = parseJSON(want);
    OJson again = OJson::object();
    for (const auto& [label, v] : cases) {
      // Value-initialized for each label, so a key left out of the stored text leaves the field at
      // its default and nothing carries over from the label before.
      T back{};
      readJSONValue(stored.at(label), back);
      // Catches what the text cannot show: a field that neither the writer nor the reader handles
      // gives equal text both times, but differs here if the instance sets it. Records without
      // `==` go without this check.
      if constexpr (std::equality_comparable<T>) {
        EXPECT_TRUE(back == v) << label << " reads back different";
      }
      again[label] = toOJson(back);
    }
    EXPECT_EQ(dumpJSONIndent(again) + "\n", want) << "read back and written again";
  }
}

Pin fullPin() { return Pin{2, 3}; }

// The name mixes letters outside ASCII with `<`, `&` and `>`, so a change in how the writer
// escapes either kind shows. The second address is IPv6 with a zone, whose `%` must pass through
// unchanged.
NodeRef fullNodeRef() { return NodeRef{"n1", "Máy <A&B>", 40404, {"10.0.0.1", "fe80::1%eth0"}}; }

// The last literal is `\\res\media` in memory; JSON doubles each backslash again, so the stored
// file shows four and then two.
Route fullRoute() { return Route{"ethernet", "10.0.0.1", "10.0.0.2", "\\\\res\\media"}; }

// The numbers are picked for width: the size does not fit in 32 bits, and the mtime is above 2^53
// (about 9.0e15), so passing it through a double would change its last digits.
FileSpec fullFileSpec() {
  FileSpec f;
  f.idx = 1;
  f.name = "30.1 intro.mov";
  f.size = 1234567890123;
  f.mtime = 1700000000123456789;
  f.fp = "fp0123";
  f.prefix = "30.1";
  f.hash = "ab12";
  f.pin = Pin{4, 5};
  f.dir = "30 Intro";
  f.rel = "show/a";
  return f;
}

Job fullJob() {
  Job j;
  j.id = "0123456789abcdef";
  j.created = 1700000000000;
  j.label = "Bài <1> & 2";
  j.origin = fullNodeRef();
  // A full element beside a default one, here and in the targets below, shows that a nested record
  // keeps its form and that an empty one still holds its place in the list.
  j.files = {fullFileSpec(), FileSpec{}};
  j.targets = {NodeRef{"t1", "T1", 0, {}}, fullNodeRef()};
  j.guest = true;
  j.approved = true;
  j.copy = true;
  j.folder = "show";
  j.stamp = "05.03.2026 09h07p";
  j.routes = {{"t1", fullRoute()}, {"t2", Route{"wifi", "", "", ""}}};
  return j;
}

JobRequest fullJobRequest() {
  JobRequest r;
  r.paths = {"/m/a.mov", "/m/b.mov"};
  r.label = "nhãn";
  r.targets = std::vector<std::string>{"t1", "t2"};
  // `self` is optional, so an explicit false is a third state besides true and absent. Writing it
  // as absent would change what the request asks for.
  r.self = false;
  r.pin = Pin{1, 9};
  r.approved = true;
  r.copy = true;
  r.root = "/m";
  r.links = {{"t1", "wifi"}};
  return r;
}

// 0.75, like the other fractions in these instances, is exact in binary, so its text does not hang
// on how the writer rounds.
Cand fullCand() { return Cand{"k1", "intro", "/m/intro.mov", "intro", {"L1·C2", "L3·C4"}, 0.75}; }

SlotFile fullSlotFile() { return SlotFile{"L1·C2", "/old.mov", "old", true}; }

AppliedSlot fullAppliedSlot() { return AppliedSlot{1, 2, "/o.mov", "/n.mov", "old", true}; }

Item fullItem() {
  Item it;
  it.phase = "done";
  it.msg = "xong";
  it.done = 10;
  it.speed = 1.5;
  it.slots = {"L1·C2"};
  it.cands = {fullCand()};
  it.warn = "w";
  // The largest unsigned 64-bit value. A writer or reader that went through a signed integer or a
  // double would turn it into another number.
  it.seq = 18446744073709551615ull;
  it.at = 1700000000000;
  it.ph = true;
  it.old = {fullSlotFile()};
  it.newPath = "/new.mov";
  it.media = "m";
  it.diff = "d";
  it.doned = 5;
  it.link = "wifi";
  it.wait = true;
  return it;
}

Work fullWork() {
  Work w;
  w.localPath = "/m/x.mov";
  w.verified = true;
  w.inPlace = true;
  w.choice = "k1";
  w.applied = {fullAppliedSlot()};
  w.manual = true;
  w.force = true;
  w.undoing = true;
  // Empty strings and a false flag, while `applied` above holds a full record: both shapes of the
  // same type appear inside one Work.
  w.intent = AppliedSlot{3, 4, "", "/n.mov", "", false};
  return w;
}

JobRec fullJobRec() {
  JobRec r;
  r.job = fullJob();
  // Three shapes of progress in one map: a full item, a default item, and a target with no items
  // at all, whose key must stay.
  r.states = {{"t1", {fullItem(), Item{}}}, {"t2", {}}};
  // No work, full work and default work are three different things. Merging the first and the
  // last, or dropping the empty entry, would shift the positions of the entries after it.
  r.work = {std::nullopt, fullWork(), Work{}};
  r.src = {"/src/a.mov", ""};
  r.seen = 99;
  return r;
}

TEST(Golden, JobRecordsKeepTheirStoredForm) {
  checkGolden<Pin>("Pin", {{"empty", Pin{}}, {"full", fullPin()}});
  checkGolden<NodeRef>("NodeRef", {{"empty", NodeRef{}}, {"full", fullNodeRef()}});
  checkGolden<Route>("Route", {{"empty", Route{}}, {"full", fullRoute()}});
  // The first argument names the stored file and need not match the type's name. Renaming a type
  // leaves the stored file alone; changing this string makes the test look for another file.
  checkGolden<FileSpec>("JobFile",  // a job's file record
              {{"empty", FileSpec{}}, {"full", fullFileSpec()}});
  checkGolden<Job>("Job", {{"empty", Job{}}, {"full", fullJob()}});
  // An empty list of targets means nobody, which absent does not.
  JobRequest noTargets;
  noTargets.targets.emplace();
  noTargets.self = true;
  checkGolden<JobRequest>("JobRequest", {{"empty", JobRequest{}}, {"full", fullJobRequest()}, {"noTargets", noTargets}});
  checkGolden<Cand>("Cand", {{"empty", Cand{}}, {"full", fullCand()}});
  checkGolden<SlotFile>("SlotFile", {{"empty", SlotFile{}}, {"full", fullSlotFile()}});
  checkGolden<AppliedSlot>("AppliedSlot", {{"empty", AppliedSlot{}}, {"full", fullAppliedSlot()}});
  checkGolden<Item>("Item", {{"empty", Item{}}, {"full", fullItem()}});
  checkGolden<Work>("Work", {{"empty", Work{}}, {"full", fullWork()}});
  checkGolden<JobRec>("JobRec", {{"empty", JobRec{}}, {"full", fullJobRec()}});
  checkGolden<JobView>("JobView", {{"empty", JobView{}}, {"full", JobView{fullJob(), fullJobRec().states, true}}});
  checkGolden<EventMsg>("EventMsg", {{"empty", EventMsg{}}, {"full", EventMsg{"0123456789abcdef", "t1", 7, fullItem()}}});
}

// `rest.job` is blanked first, so if the two-argument writer took the job from the record, the
// texts would differ. No stored file is needed: the one-argument form it is compared with is held
// by JobRec above.
TEST(Golden, StoreSnapshotWritesTheJobGivenApartInItsPlace) {
  JobRec rest = fullJobRec();
  const Job job = rest.job;
  rest.job = Job{};
  EXPECT_EQ(dumpJSONIndent(toOJson(job, rest)), dumpJSONIndent(toOJson(fullJobRec())));
}

RemoteRes fullRemoteRes() {
  RemoteRes r;
  r.id = "res-1";
  r.name = "Máy Resolume 1";
  r.hosts = {"10.0.0.5", "res1.local"};
  r.port = 8081;
  r.share = {"\\\\res1\\media"};
  r.remoteDir = "D:\\Media";
  r.off = true;
  return r;
}

// `useResolume` and `receive` start out true, as the guest tests rely on, so the full instance
// turns them off. A field left at its default would read back right even if the reader skipped it,
// so give a new field a value other than its default.
Config fullConfig() {
  Config c;
  c.nodeId = "node-1";
  c.nodeName = "Máy chiếu <1>";
  c.group = "show";
  c.httpPort = 40500;
  c.discoveryPort = 40501;
  c.useResolume = false;
  c.resolumeHost = "10.0.0.9";
  c.resolumePort = 8090;
  c.mediaRoot = "/m";
  c.receive = false;
  c.autoApply = false;
  c.livePolicy = "now";
  c.restoreSettings = false;
  c.keepSelection = false;
  c.copyLocal = true;
  c.speedLimitMBps = 120;
  c.manualPeers = {"10.0.0.7:40404"};
  c.excluded = std::vector<std::string>{"x1", "x2"};
  c.selfOff = true;
  c.copyExcluded = {"x3"};
  c.boxes = 1;
  c.links = {{"t1", "wifi"}, {"t2", "direct"}};
  c.lockDrop = true;
  c.lockCopy = true;
  c.watchEnabled = true;
  c.watchPath = "/m/in";
  c.rules = {Rule{"intro", 1, 2}, Rule{"outro", 3, 4}};
  c.rescanMinutes = 5;
  c.autostart = true;
  c.lowPriority = false;
  c.noRealtime = true;
  c.noSameFile = true;
  c.noRelay = true;
  c.locked = true;
  c.lockedSlots = {"L1C2", "L3"};
  c.keepClipName = false;
  c.saveBeside = true;
  c.holdMismatch = false;
  c.dxvOnly = false;
  c.guestPass = "g$hash";
  c.guestOff = true;
  c.adminPass = "a$hash";
  c.sessionKey = std::string(64, 'k');
  c.songNames = std::map<std::string, std::string>{{"1", "Một"}, {"12", "Mười hai"}};
  // A full machine followed by a default one, so the list must keep an entry that has nothing set.
  c.remotes = {fullRemoteRes(), RemoteRes{}};
  c.agentless = true;
  c.resolumeAlt = {"10.0.0.10"};
  c.shareLocal = {"/mnt/res1"};
  c.shareRemote = "\\\\res1\\media";
  return c;
}

TEST(Golden, ConfigurationFileKeepsItsStoredForm) {
  checkGolden<Rule>("Rule", {{"empty", Rule{}}, {"full", Rule{"intro", 1, 2}}});
  checkGolden<RemoteRes>("RemoteRes", {{"empty", RemoteRes{}}, {"full", fullRemoteRes()}});
  // Both optional values keep an empty list or map apart from an absent one.
  Config presentEmpty;
  presentEmpty.excluded.emplace();
  presentEmpty.songNames.emplace();
  checkGolden<Config>("Config", {{"empty", Config{}}, {"full", fullConfig()}, {"presentEmpty", presentEmpty}});
}

// Several records here are filled by position, following the order in which their fields are
// declared. Swapping two fields of one type still compiles but moves the values, and then shows as
// a mismatch against the stored file.
TEST(Golden, PeerAndShareRecordsKeepTheirStoredForm) {
  checkGolden<ShareState>("ShareState", {{"empty", ShareState{}}, {"full", ShareState{"\\\\res1\\media", "res1", "ethernet", true, "không ghi được"}}});
  checkGolden<RerouteReq>("RerouteReq", {{"empty", RerouteReq{}}, {"full", RerouteReq{"0123456789abcdef", "t1", "wifi"}}});
  checkGolden<LockReq>("LockReq", {{"empty", LockReq{}}, {"full", LockReq{"t1", "L1C2", true}}});

  netx::Announce a;
  a.app = "cuebolt";
  a.t = "hello";
  a.id = "n1";
  a.name = "Máy <1>";
  a.g = "cbt";
  a.port = 40404;
  a.os = "linux";
  a.ver = "1.2.3";
  a.boot = 1700000000000;
  a.recv = true;
  a.res = "online";
  a.lock = true;
  a.keep = true;
  a.al = true;
  a.via = "n2";
  a.viaIp = "10.0.0.2";
  checkGolden<netx::Announce>("Announce", {{"empty", netx::Announce{}}, {"full", a}});

  // Used by itself and again inside PeerView, as is `link` below, so a change to the nested form
  // fails in both files; the smaller one points at the cause.
  const PeerAddr addr{"10.0.0.3", "ethernet", "10.0.0.1", 1700000000000};
  checkGolden<PeerAddr>("PeerAddr", {{"empty", PeerAddr{}}, {"full", addr}});
  // `internal` is not part of the written form.
  checkGolden<ManualView>("ManualView", {{"empty", ManualView{}}, {"full", ManualView{"10.0.0.3:40404", "n3", "hết giờ", true}}});
  const LinkView link{"ethernet", "Mạng dây", "10.0.0.3", "10.0.0.1", true, "\\\\res1\\media"};
  checkGolden<LinkView>("LinkView", {{"empty", LinkView{}}, {"full", link}});

  PeerView v;
  v.id = "n3";
  v.name = "Máy 3";
  v.os = "windows";
  v.ver = "1.2.3";
  v.online = true;
  v.ip = "10.0.0.3";
  v.port = 40404;
  v.kind = "ethernet";
  v.kindLabel = "Mạng dây";
  v.rtt = 0.5;
  v.res = "online";
  v.recv = true;
  v.keep = true;
  v.locked = true;
  v.excluded = true;
  v.seen = 1700000000000;
  v.addrs = {addr};
  v.manual = "10.0.0.3:40404";
  v.agentless = true;
  v.viaIP = "10.0.0.2";
  v.links = {link};
  v.link = "ethernet";
  v.linkSet = true;
  checkGolden<PeerView>("PeerView", {{"empty", PeerView{}}, {"full", v}});
}

// Goes from the inside out: the small records are checked alone, then put into ResStatus, and that
// in turn into SelfStatus. A failure in several files usually starts with the first one reported.
TEST(Golden, StatusRecordsKeepTheirStoredForm) {
  const IfaceView iface{"eth0", "Mạng dây", "ethernet", "Ethernet", "10.0.0.1"};
  checkGolden<IfaceView>("IfaceView", {{"empty", IfaceView{}}, {"full", iface}});

  resolume::WatchStats rt;
  rt.live = true;
  rt.mode = "id";
  // The counters run from 1 to 7 so that each value belongs to one key: two keys swapped in the
  // writer would change the text.
  rt.subs = 1;
  rt.replies = 2;
  rt.states = 3;
  rt.updates = 4;
  rt.errors = 5;
  rt.compBytes = 6;
  rt.compMs = 7;
  rt.since = 1700000000000;
  rt.sample = "lỗi <x>";
  checkGolden<resolume::WatchStats>("WatchStats", {{"empty", resolume::WatchStats{}}, {"full", rt}});

  IndexInfo index{3, 40, 38, 1700000000000, 120, 30, true, 2, 1, "hết giờ", true};
  checkGolden<IndexInfo>("IndexInfo", {{"empty", IndexInfo{}}, {"full", index}});

  ResStatus res;
  res.enabled = true;
  res.online = true;
  res.product = "Arena 7.20";
  res.target = "127.0.0.1:8080";
  res.err = "không kết nối được";
  res.index = index;
  res.requests = 10;
  res.lastMs = 11;
  res.maxMs = 12;
  res.via = "n2";
  res.viaIP = "10.0.0.2";
  res.hosts = {"10.0.0.5", "10.0.0.6"};
  res.rt = rt;
  checkGolden<ResStatus>("ResStatus", {{"empty", ResStatus{}}, {"full", res}});

  const WatchStatus watch{true, "/m/in", 3, "không đọc được", "09:07:00"};
  checkGolden<WatchStatus>("WatchStatus", {{"empty", WatchStatus{}}, {"full", watch}});

  SelfStatus s;
  s.id = "n1";
  s.name = "Máy 1";
  s.os = "linux";
  s.ver = "1.2.3";
  s.group = "cbt";
  s.port = 40404;
  s.boot = 1700000000000;
  s.res = res;
  s.ifaces = {iface};
  s.listening = true;
  s.netErr = "cổng bận";
  s.mediaRoot = "/m";
  s.configDir = "/c";
  // Again the largest unsigned 64-bit value, to show that the free space is not narrowed or made
  // negative.
  s.free = 18446744073709551615ull;
  s.receive = true;
  s.selfOff = true;
  s.copyOff = {"x1"};
  s.lockDrop = true;
  s.lockCopy = true;
  s.locked = true;
  s.lockedSlots = 2;
  s.autoApply = true;
  s.livePolicy = "wait";
  s.watch = watch;
  s.goroutines = 9;
  s.heapMB = 12.5;
  s.busy = 1;
  s.speedLimit = 300;
  s.songNames = {{"1", "Một"}};
  s.blocked = {"n9"};
  checkGolden<SelfStatus>("SelfStatus", {{"empty", SelfStatus{}}, {"full", s}});
}

match::Slot fullSlot() { return match::Slot{2, 3, 77, "30.1 <Intro>", "/media/30.1 Intro & co.mov", true, "Songs"}; }

TEST(Golden, ClipIndexRecordsKeepTheirForm) {
  checkGolden<match::Slot>("Slot", {{"empty", match::Slot{}}, {"full", fullSlot()}});
  match::Group g;
  g.key = "/media/30.1 intro & co.mov|30.1 <intro>";
  g.name = "30.1 <Intro>";
  g.path = "/media/30.1 Intro & co.mov";
  g.base = "30.1 Intro & co.mov";
  g.prefixes = {"30.1"};
  g.rests = {"intro"};  // not part of the written form
  // The second slot has an id of 0, no name and no layer name, the form of a sparse entry next to
  // a full one.
  g.slots = {fullSlot(), match::Slot{1, 1, 0, "", "/m/a.mov", false, ""}};
  g.score = 0.75;
  checkGolden<match::Group>("Group", {{"empty", match::Group{}}, {"full", g}});
  // Stored as MatchRule because the configuration's own Rule already uses the file name Rule.
  checkGolden<match::Rule>("MatchRule", {{"empty", match::Rule{}}, {"full", match::Rule{"30.1", 2, 3}}});

  resolume::ScanResult scan;
  scan.slots = {fullSlot()};  // not part of the written form
  scan.layers = 4;
  scan.clips = 1;
  // 1234.56789 ms: no whole number of milliseconds or seconds, so a change of unit or of rounding
  // in the writer would show.
  scan.took = std::chrono::nanoseconds(1234567890);
  scan.maxLayerMs = 321;
  // Above 2^32 (4294967296), so a 32-bit byte count would not survive.
  scan.bytes = 9876543210;
  checkGolden<resolume::ScanResult>("ScanResult", {{"empty", resolume::ScanResult{}}, {"full", scan}});

  const resolume::DeckCell cell{2, 3, 77, "30.1 <Intro>", "/media/a&b.mov", "f", true, "t7", 12};
  checkGolden<resolume::DeckCell>("DeckCell", {{"empty", resolume::DeckCell{}}, {"full", cell}});
  resolume::DeckView deck;
  deck.version = 12;
  deck.shape = 3;
  deck.full = true;
  deck.live = true;
  deck.deck = "Show <1>";
  deck.layers = {"Songs", "Layer 2"};
  deck.columns = {"Column 1"};
  // The second cell is empty but for its position, so the file also holds the form of a cell with
  // nothing in it.
  deck.cells = {cell, resolume::DeckCell{1, 1, 0, "", "", "", false, "", 0}};
  deck.at = 1700000000000;
  checkGolden<resolume::DeckView>("DeckView", {{"empty", resolume::DeckView{}}, {"full", deck}});

  resolume::ReplaceReport rep;
  rep.oldPath = "/media/old.mov";
  rep.oldName = "Old <1>";
  rep.newPath = "/media/new & co.mov";
  rep.newName = "New";
  rep.wasEmpty = true;
  rep.restored = 3;
  rep.warnings = {"không ghi lại được opacity"};
  rep.uriForm = "encoded";
  rep.old = Json::object({{"id", 1}});  // not part of the written form
  checkGolden<resolume::ReplaceReport>("ReplaceReport", {{"empty", resolume::ReplaceReport{}}, {"full", rep}});
}

// The views for pages are put together from records that have files of their own (Cand, LinkView,
// ShareState, RemoteRes), so a change to one of those is expected to fail here too.
TEST(Golden, PageViewRecordsKeepTheirForm) {
  ResolveView rv;
  rv.node = "n1";
  rv.name = "Máy <1>";
  rv.kind = "ambiguous";
  rv.reason = "hai ô";
  rv.slots = {"L1·C2"};
  rv.files = {"/media/a.mov"};
  rv.cands = {Cand{"k", "n", "/p", "b", {"L1·C1"}, 0.5}};
  rv.err = "lỗi & hết giờ";
  checkGolden<ResolveView>("ResolveView", {{"empty", ResolveView{}}, {"full", rv}});

  GuestMachine m;
  m.id = "n2";
  m.name = "Máy 2";
  m.os = "windows";
  m.self = true;
  m.online = true;
  m.res = "online";
  m.locked = true;
  m.kind = "ethernet";
  m.kindLabel = "Mạng dây";
  m.clips = 40;
  m.agentless = true;
  m.ver = "1.2.3";
  m.old = true;
  m.noRecv = true;
  m.links = {LinkView{"ethernet", "Mạng dây", "10.0.0.3", "10.0.0.1", true, "\\\\res1\\media"}};
  m.link = "ethernet";
  checkGolden<GuestMachine>("GuestMachine", {{"empty", GuestMachine{}}, {"full", m}});

  checkGolden<LogLine>("LogLine", {{"empty", LogLine{}}, {"full", LogLine{7, 1700000000000, "warn", "đã <xong> & hết"}}});

  RemoteView r;
  r.cfg = RemoteRes{"r1", "Máy Resolume 2", {"10.0.0.5", "10.0.0.6"}, 8080, {"\\\\res2\\media"}, "D:\\Show", true};
  r.running = true;
  r.online = true;
  r.product = "Arena 7.20";
  r.via = "ethernet";
  r.viaLabel = "Mạng dây";
  r.viaIP = "10.0.0.1";
  r.clips = 40;
  r.shareUsed = "\\\\res2\\media";
  r.shareOK = true;
  r.shareErr = "không ghi được";
  r.resErr = "hết giờ";
  r.inShare = 5;
  r.shares = {ShareState{"\\\\res2\\media", "res2", "ethernet", true, ""}};
  checkGolden<RemoteView>("RemoteView", {{"empty", RemoteView{}}, {"full", r}});
}

}  // namespace
}  // namespace cuebolt::node
