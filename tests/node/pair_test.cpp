// A job crossing from one node to another on loopback: creation picks the peer,
// the offer is accepted or refused, placeholders show the sender's view, and route
// changes travel between the two.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/ids.h"
#include "netx/kinds.h"
#include "node/state/store.h"
#include "pair_rig.h"
#include "transfer/sha256.h"

namespace cuebolt::test {
namespace {

void nameSide(char side, node::Config& c) { c.nodeName = side == 'a' ? "Máy A" : "Máy B"; }

Reply peerPostFrom(int port, const std::string& target, const std::string& body, const std::string& group,
               const std::string& from) {
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.headers = {{"X-Cbt-Group", group}, {"Content-Type", "application/json"}};
  if (!from.empty()) c.headers.push_back({"X-Cbt-From", from});
  // Bodies near 16 MiB take seconds to send and refuse in an instrumented build.
  c.timeout = 60s;
  return request(port, c);
}

std::optional<node::Item> itemOf(node::Node& n, const std::string& job, const std::string& who, int idx) {
  return n.store().getItem(job, who, idx);
}

// The bytes of one job that have reached a folder of the receiver, partial files
// included.
int64_t bytesUnder(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) n += static_cast<int64_t>(it->file_size(sec));
  }
  return n;
}

// The sender's speed limit is shared by bytes with its own hashing: while the hash
// of a big file runs, its transfer still gets a fair half of the limit, measured
// over 10 s on the receiver.
TEST(Pair, ASpeedLimitLeavesTheTransferAFairHalfWhileTheSenderHashes) {
  constexpr int64_t kLimit = 5;  // MiB/s on the sender
  PairRig p([](char side, node::Config& c) {
    nameSide(side, c);
    if (side == 'a') c.speedLimitMBps = kLimit;
  });
  ASSERT_TRUE(p.joined());
  ASSERT_EQ(p.a.n->limiter().rate(), kLimit * 1048576.0);
  TempDir src;
  // Hashing 96 MiB takes ~20 s at the whole limit and ~40 s at half: it runs all
  // through the measured window either way. Sparse, so nothing is written here.
  const fs::path big = src / "big.mov";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, int64_t{96} << 20);
  auto made = pagePost(p.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {big.string()}}, {"copy", true}, {"self", false}, {"targets", {p.b.id()}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["job"]["id"];

  ASSERT_TRUE(eventually([&] { return bytesUnder(p.b.media()) > 0; }, 30s)) << "no bytes arrived";
  std::this_thread::sleep_for(1s);  // past the first quarter second of burst
  const int64_t from = bytesUnder(p.b.media());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const int64_t to = bytesUnder(p.b.media());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(to - from) / secs / 1048576.0;
  std::printf("received %.2f MiB/s over %.1f s at a limit of %lld MiB/s\n", rate, secs, static_cast<long long>(kLimit));
  auto job = p.a.n->store().jobCopy(id);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->files[0].hash.empty()) << "the sender's hash ended inside the window: nothing was measured";
  EXPECT_GE(rate, 0.4 * kLimit) << "the transfer starved beside the sender's hash";
  EXPECT_LE(rate, 1.1 * kLimit) << "the limit no longer caps the sum";
  pagePost(p.a.port, "/ui/job/delete", dumpJSON(Json{{"job", id}}));
}

TEST(Pair, ACopyJobIsOfferedToThePeerAndItsRouteCanChange) {
  PairRig p(nameSide);
  ASSERT_TRUE(p.joined());
  TempDir src;
  fs::create_directories(src / "Show" / "A");
  writeFileAtomic(src / "Show" / "A" / "x.mov", "clip x", 0644);
  writeFileAtomic(src / "Show" / "y.txt", "notes", 0644);
  auto made = pagePost(p.a.port, "/ui/job",
                       dumpJSON(Json{{"paths", {(src / "Show").string()}},
                                     {"copy", true},
                                     {"self", false},
                                     {"targets", {p.b.id()}}}));
  ASSERT_EQ(made.status, 200) << made.body;
  auto job = made.json()["job"];
  const std::string id = job["id"];
  EXPECT_EQ(job["label"], "Show");
  EXPECT_EQ(job["targets"].size(), 1u);
  EXPECT_EQ(job["targets"][0]["id"], p.b.id());
  EXPECT_EQ(job["targets"][0]["port"], p.b.port);
  EXPECT_EQ(made.json()["skipped"], Json::array());
  ASSERT_EQ(job["files"].size(), 2u);
  EXPECT_EQ(job["files"][0]["rel"], "Show") << "files directly in the folder come first";
  EXPECT_EQ(job["files"][1]["rel"], "Show/A");

  // The receiver holds the job with the caller's address first and no hashes.
  ASSERT_TRUE(eventually([&] { return p.b.n->store().has(id); }));
  auto got = *p.b.n->store().jobCopy(id);
  ASSERT_FALSE(got.origin.addrs.empty());
  EXPECT_EQ(got.origin.addrs[0], "127.0.0.1");
  for (auto& f : got.files) EXPECT_TRUE(f.hash.empty());
  // Until the receiver reports, the sender shows its placeholders.
  auto ph = itemOf(*p.a.n, id, p.b.id(), 1);
  ASSERT_TRUE(ph);
  EXPECT_TRUE(ph->ph);
  // The sender answers the receiver's hash request.
  auto h = peerGet(p.a.port, "/api/v1/hash/" + id + "/1?wait=20", p.a.n->cfg().get().group, p.b.id()).json();
  EXPECT_EQ(h["hash"], transfer::sha256Hex("clip x"));

  // A route change asked on the receiver's page goes to the sender, which refuses a
  // link that does not exist; the page learns who refused and why.
  auto refused = pagePost(p.b.port, "/ui/route",
                          dumpJSON(Json{{"job", id}, {"node", p.b.id()}, {"kind", "thunderbolt"}}));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json()["error"], "không báo được máy gửi Máy A: chưa có đường " +
                                         netx::kindLabel("thunderbolt") + " tới Máy B");
  // Over the link that exists, the sender stores and pushes the route.
  auto sent = *p.a.n->store().jobCopy(id);
  ASSERT_TRUE(sent.routes.count(p.b.id())) << "planned at launch";
  const std::string kind = sent.routes[p.b.id()].kind;
  auto changed = pagePost(p.b.port, "/ui/route", dumpJSON(Json{{"job", id}, {"node", p.b.id()}, {"kind", kind}}));
  EXPECT_EQ(changed.status, 200) << changed.body;
  ASSERT_TRUE(eventually([&] { return p.b.n->store().jobCopy(id)->routes.count(p.b.id()) == 1; }))
      << "pushed to the receiver";
  EXPECT_EQ(p.b.n->store().jobCopy(id)->routes.at(p.b.id()), sent.routes[p.b.id()]);

  // The receiver's pull finds its route at the sender.
  const std::string group = p.a.n->cfg().get().group;
  auto pulled = peerGet(p.a.port, "/api/v1/route/" + id, group, p.b.id()).json();
  EXPECT_EQ(pulled["ok"], true);
  EXPECT_EQ(pulled["route"]["kind"], kind);
  auto stranger = peerGet(p.a.port, "/api/v1/route/" + id, group, "someone").json();
  EXPECT_EQ(stranger["ok"], false);
  EXPECT_EQ(stranger["route"], Json({{"kind", ""}}));
  EXPECT_EQ(peerGet(p.b.port, "/api/v1/route/" + id, group, p.a.id()).status, 404) << "only the origin answers";

  // Refusals of route changes at the sender and of pushes at the receiver.
  auto self = peerPostFrom(p.a.port, "/api/v1/reroute", dumpJSON(Json{{"job", id}, {"node", p.a.id()}, {"kind", kind}}),
                       group, p.b.id());
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(self.json()["error"], "máy đó không nhận lần gửi này");
  auto unknown = peerPostFrom(p.a.port, "/api/v1/reroute", dumpJSON(Json{{"job", "nope"}, {"node", p.b.id()}, {"kind", kind}}),
                          group, p.b.id());
  EXPECT_EQ(unknown.json()["error"], "không có lần gửi này");
  auto badKind = peerPostFrom(p.a.port, "/api/v1/reroute", dumpJSON(Json{{"job", id}, {"node", p.b.id()}, {"kind", "fiber"}}),
                          group, p.b.id());
  EXPECT_EQ(badKind.status, 400);
  const std::string push = dumpJSON(Json{{"job", id}, {"route", {{"kind", "wifi"}}}});
  auto anonymous = peerPostFrom(p.b.port, "/api/v1/route", push, group, "");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.json()["error"], "chỉ máy gửi mới đổi được đường");
  auto notOrigin = peerPostFrom(p.b.port, "/api/v1/route", push, group, "someone");
  EXPECT_EQ(notOrigin.status, 404);
  EXPECT_EQ(notOrigin.json()["error"], "không có lần gửi này");
  EXPECT_EQ(p.b.n->store().jobCopy(id)->routes.at(p.b.id()).kind, kind) << "a refused push changes nothing";
}

node::Job storedJob(PairRig::Side& origin, const std::string& target, bool copy, const fs::path& file) {
  node::JobRec rec;
  rec.job.id = newId();
  rec.job.label = "thử";
  rec.job.origin = node::NodeRef{.id = origin.id(), .name = "Máy A", .port = origin.port};
  rec.job.targets = {node::NodeRef{.id = target, .name = "Máy B"}};
  rec.job.copy = copy;
  rec.job.files.push_back(node::FileSpec{.idx = 0, .name = file.filename().string(),
                                         .size = static_cast<int64_t>(fs::file_size(file))});
  rec.src = {file.string()};
  origin.n->store().add(rec);
  return rec.job;
}

TEST(Pair, ARefusedOfferShowsTheRefusalAndIsNotTriedAgain) {
  PairRig p([](char side, node::Config& c) {
    nameSide(side, c);
    if (side == 'b') c.useResolume = false;  // keeps copies, refuses clip replacements
  });
  ASSERT_TRUE(p.joined());
  TempDir src;
  writeFileAtomic(src / "1.1 a.mov", "a", 0644);
  auto job = storedJob(p.a, p.b.id(), /*copy=*/false, src / "1.1 a.mov");
  auto t0 = Clock::now();
  p.a.n->jobs().offer(job.id, job.targets[0]);  // returns once refused
  EXPECT_LT(Clock::now() - t0, 10s);
  auto it = itemOf(*p.a.n, job.id, p.b.id(), 0);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->phase, "error");
  EXPECT_EQ(it->msg, "máy nhận từ chối: máy Máy B đang tắt chế độ nhận file");
  EXPECT_FALSE(p.b.n->store().has(job.id));
}

TEST(Pair, AnUnreachableTargetShowsOfflineUntilTheJobIsDeleted) {
  PairRig p(nameSide);
  TempDir src;
  writeFileAtomic(src / "a.mov", "a", 0644);
  auto job = storedJob(p.a, "0123456789abcdef", /*copy=*/true, src / "a.mov");  // never seen
  std::thread offer([&] { p.a.n->jobs().offer(job.id, job.targets[0]); });
  EXPECT_TRUE(eventually([&] {
    auto it = itemOf(*p.a.n, job.id, "0123456789abcdef", 0);
    return it && it->phase == "offline" && it->msg == "máy chưa kết nối — sẽ gửi khi online";
  }));
  auto deleted = pagePost(p.a.port, "/ui/job/delete", dumpJSON(Json{{"job", job.id}}));
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
  offer.join();  // ends at its next try: the job is gone
  EXPECT_EQ(pagePost(p.a.port, "/ui/job/delete", "{\"job\":\"never\"}").status, 200) << "an unknown job is fine";
  EXPECT_EQ(pagePost(p.a.port, "/ui/job/delete", "[]").status, 400);
}

}  // namespace
}  // namespace cuebolt::test

namespace cuebolt::test {
namespace {

TEST(Pair, ItemCommandsRunHereOrOnTheNamedMachine) {
  PairRig p(nameSide);
  ASSERT_TRUE(p.joined());
  // This node by empty id or its own id; the peer by its id: each answers from its
  // own store, so an unknown job is refused by whichever machine ran the command.
  for (std::string node : {std::string(""), p.a.id(), p.b.id()}) {
    auto r = pagePost(p.a.port, "/ui/cmd", dumpJSON(Json{{"node", node}, {"job", "nope"}, {"idx", -1}, {"action", "retry"}}));
    EXPECT_EQ(r.status, 409) << node;
    EXPECT_EQ(r.json()["error"], "không có job này") << node;
  }
  auto unknown = pagePost(p.a.port, "/ui/cmd", dumpJSON(Json{{"node", "0123456789abcdef"}, {"job", "x"}}));
  EXPECT_EQ(unknown.status, 409) << "an unreachable machine";
  EXPECT_EQ(pagePost(p.a.port, "/ui/cmd", "[1]").status, 400);
  // The peer route runs the command on its own node whatever `node` says.
  const std::string group = p.b.n->cfg().get().group;
  auto direct = peerPostFrom(p.b.port, "/api/v1/cmd", dumpJSON(Json{{"node", p.a.id()}, {"job", "nope"}, {"action", "retry"}}),
                         group, p.a.id());
  EXPECT_EQ(direct.json()["error"], "không có job này");
}

TEST(Pair, ItemEventsAreAcceptedAsAListWithinSixteenMiB) {
  PairRig p(nameSide);
  const std::string group = p.b.n->cfg().get().group;
  EXPECT_EQ(peerPostFrom(p.b.port, "/api/v1/events", "[]", group, p.a.id()).body, "{\"ok\":true}\n");
  EXPECT_EQ(peerPostFrom(p.b.port, "/api/v1/events", "{}", group, p.a.id()).status, 400);
  std::string big = "[" + std::string(16u << 20, ' ') + "]";
  auto over = peerPostFrom(p.b.port, "/api/v1/events", big, group, p.a.id());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json()["error"], "sai định dạng");

  // Within the size, a list is refused as too large when it holds far more states
  // than a node sends at once, or values that cost far more than their text.
  auto list = [](int n, const std::string& element) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + element;
    return out + "]";
  };
  const std::string state = R"({"job":"nope","node":")" + p.a.id() + R"(","idx":0,"item":{"phase":"done","seq":1}})";
  EXPECT_EQ(peerPostFrom(p.b.port, "/api/v1/events", list(800, state), group, p.a.id()).status, 200);
  std::string slots = R"([{"job":"nope","node":"x","idx":0,"item":{"slots":)" + list(2'000'000, "\"\"") + "}}]";
  ASSERT_LT(slots.size(), 16u << 20);
  for (const auto& body : {list(801, state), list(801, "{}"), slots}) {
    auto r = peerPostFrom(p.b.port, "/api/v1/events", body, group, p.a.id());
    EXPECT_EQ(r.status, 413) << body.substr(0, 80);
    EXPECT_EQ(r.json()["error"], "nội dung quá lớn");
  }
}

}  // namespace
}  // namespace cuebolt::test
