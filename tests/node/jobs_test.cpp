// Job creation and offers on one node: every refusal with its status and text, and
// what an accepted offer changes.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "harness/rawsock.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "netx/discovery.h"
#include "node/jobs/boxes.h"
#include "node/peers/peers.h"
#include "origin_rig.h"
#include "transfer/hash.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {


TEST(CreateJob, RefusalsAnswerTheirStatusTextAndSkippedNotes) {
  OriginRig o;
  auto clip = o.file("1.1 Intro.mov", "media bytes");
  auto other = o.file("2.1 Outro.mov", "more media");
  auto doc = o.file("doc.pdf", "not media");
  auto q = [](const std::string& s) { return Json(s).dump(); };  // a Windows path holds backslashes
  struct Case {
    const char* why;
    std::string body;
    int status;
    std::string error;
    std::vector<std::string> skipped;
  } cases[] = {
      {"malformed", "{", 400, "sai định dạng", {}},
      {"no target", "{\"paths\":[" + q(clip.string()) + "],\"self\":false,\"targets\":[]}", 409,
       "chưa có máy nào nhận (bật máy khác hoặc bật \"máy này nhận\")", {}},
      {"not media", "{\"paths\":[" + q(doc.string()) + "]}", 409, "không gửi được: doc.pdf (không phải file media)",
       {"doc.pdf (không phải file media)"}},
      {"nothing chosen", "{\"paths\":[]}", 409, "không có file media nào để gửi", {}},
      {"nothing chosen for a copy", "{\"paths\":[\" \"],\"copy\":true}", 409, "không có file nào để gửi", {}},
      {"pin with two targets",
       "{\"paths\":[" + q(clip.string()) + "],\"pin\":{\"layer\":1,\"clip\":2},\"targets\":[\"a\",\"b\"]}", 409,
       "thay theo ô: chọn đúng 1 file cho 1 ô", {}},
      {"pin with layer 0", "{\"paths\":[" + q(clip.string()) + "],\"pin\":{\"layer\":0,\"clip\":2},\"targets\":[\"a\"]}",
       409, "thay theo ô: chọn đúng 1 file cho 1 ô", {}},
      {"pin with two files",
       "{\"paths\":[" + q(clip.string()) + "," + q(other.string()) + "],\"pin\":{\"layer\":1,\"clip\":1},\"targets\":[\"a\"]}",
       409, "thay theo ô: chọn đúng 1 file cho 1 ô", {}},
      {"a copy job with a pin", "{\"paths\":[" + q(clip.string()) + "],\"copy\":true,\"pin\":{\"layer\":1,\"clip\":1}}",
       409, "gửi vào thư mục không chọn ô clip", {}},
  };
  for (const auto& c : cases) {
    auto r = pagePost(o.port(), "/ui/job", c.body);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    auto j = r.json();
    EXPECT_EQ(j["error"], c.error) << c.why;
    if (c.status == 409) {
      EXPECT_EQ(j["skipped"], Json(c.skipped)) << c.why;
    }
  }
  EXPECT_TRUE(o.n->store().views("", 0).empty()) << "no refusal stores a job";

  // A locked box refuses first, unless the request aims one file at one slot.
  o.n->cfg().update([](node::Config& c) { c.lockDrop = true; });
  auto locked = pagePost(o.port(), "/ui/job", "{\"paths\":[" + q(clip.string()) + "]}");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.json()["error"], node::boxLocked(o.n->cfg().get(), false));
  auto pinned = pagePost(o.port(), "/ui/job",
                         "{\"paths\":[" + q(clip.string()) + "],\"pin\":{\"layer\":0,\"clip\":1},\"targets\":[\"a\"]}");
  EXPECT_EQ(pinned.status, 409) << "not the box lock: " << pinned.body;
  auto copyOpen = pagePost(o.port(), "/ui/job", "{\"paths\":[],\"copy\":true}");
  EXPECT_EQ(copyOpen.status, 409) << "the copy box is not locked";
}

// A file left out of a job because another file of the folder has its name but for
// case reaches the page in `skipped`, as every other file left out does.
TEST(CreateJob, AFileLeftOutForItsNamesCaseIsInTheSkippedNotes) {
  OriginRig o;
  fs::create_directories(o.src / "Show");
  auto first = o.file("Show/Clip.mov", "one clip");
  auto second = o.file("Show/clip.mov", "another clip");
  if (fs::equivalent(first, second)) GTEST_SKIP() << "this file system holds one file for both names";
  auto r = pagePost(o.port(), "/ui/job",
                    Json{{"paths", {first.parent_path().string()}}, {"copy", true}, {"self", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["skipped"], Json::array({"clip.mov (trùng tên với Clip.mov khi không phân biệt hoa/thường)"}));
  ASSERT_EQ(j["job"]["files"].size(), 1u);
  EXPECT_EQ(j["job"]["files"][0]["name"], "Clip.mov");
}

TEST(CreateJob, TheReplyWritesTheJobInItsRecordOrder) {
  OriginRig o;
  auto clip = o.file("1.1 Intro.mov", "media bytes");
  auto r = pagePost(o.port(), "/ui/job", Json{{"paths", {clip.string()}}, {"label", "a < b"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = OJson::parse(r.body);
  auto keysOf = [](const OJson& o) {
    std::vector<std::string> keys;
    for (auto& [k, v] : o.items()) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"job", "skipped"}));
  auto jobKeys = keysOf(j["job"]);
  ASSERT_GE(jobKeys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(jobKeys.begin(), jobKeys.begin() + 6),
            (std::vector<std::string>{"id", "created", "label", "origin", "files", "targets"}));
  auto stored = o.n->store().jobCopy(j["job"]["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(keysOf(j["job"]["origin"]), keysOf(node::toOJson(stored->origin)));
  EXPECT_EQ(j["job"]["label"], "a < b");
  EXPECT_NE(r.body.find("a \\u003c b"), std::string::npos) << "markup stays escaped: " << r.body;
}

// The files of a big job are read by several threads at once: each file must still
// get its own size and fingerprint, in the job's order.
TEST(CreateJob, ManyFilesKeepTheirOrderSizesAndFingerprints) {
  OriginRig o;
  const fs::path dir = o.src.path() / "show";
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "show/c%03d.bin", i);
    files.push_back(o.file(name, std::string(static_cast<size_t>(100 + i * 37), static_cast<char>('a' + i % 26))));
  }
  auto r = pagePost(o.port(), "/ui/job", Json{{"paths", {dir.string()}}, {"copy", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = o.n->store().jobCopy(Json::parse(r.body)["job"]["id"].get<std::string>());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = stored->files[i];
    EXPECT_EQ(f.idx, static_cast<int64_t>(i));
    EXPECT_EQ(f.name, files[i].filename().string());
    EXPECT_EQ(f.size, static_cast<int64_t>(fs::file_size(files[i])));
    EXPECT_EQ(f.fp, transfer::fingerprint(files[i]).fp) << f.name;
  }
}

// A job as another node would offer it to this one.
Json offered(const std::string& id, const std::vector<std::string>& targets, int files, bool copy) {
  Json j;
  j["id"] = id;
  j["label"] = "offered";
  j["origin"] = Json{{"id", "0000origin000000"}, {"name", "Máy gốc"}, {"port", 1}, {"addrs", {"10.9.9.9"}}};
  j["files"] = Json::array();
  for (int i = 0; i < files; ++i)
    j["files"].push_back(Json{{"idx", 7}, {"name", "f" + std::to_string(i)}, {"size", 1}, {"hash", "ab"}});
  j["targets"] = Json::array();
  for (auto& t : targets) j["targets"].push_back(Json{{"id", t}, {"name", t}});
  j["copy"] = copy;
  return j;
}

TEST(Offer, RefusalsAnswerTheirStatusAndText) {
  OriginRig o;
  const std::string self = o.n->id();
  const std::string name = o.n->cfg().get().nodeName;
  auto post = [&](const std::string& body, const std::string& group, const std::string& from = "0000origin000000") {
    Call c;
    c.method = "POST";
    c.target = "/api/v1/job";
    c.body = body;
    c.headers = {{"X-Cbt-Group", group}, {"Content-Type", "application/json"}};
    if (!from.empty()) c.headers.push_back({"X-Cbt-From", from});
    // The largest bodies below take seconds to send and refuse in an instrumented build.
    c.timeout = 60s;
    return request(o.port(), c);
  };
  auto offer = [&](const Json& j) { return post(dumpJSON(j), o.group()); };
  auto noId = offered("", {self}, 1, true);
  auto nulName = offered("j8", {self}, 1, true);
  nulName["files"][0]["name"] = std::string("a.mov") + '\0' + "/../../x";
  auto lineInRel = offered("j9", {self}, 1, true);
  lineInRel["files"][0]["rel"] = "show\nfolder";
  auto noOrigin = offered("j10", {self}, 1, true);
  noOrigin["origin"]["id"] = "";
  std::string manyFiles = R"({"id":"j11","origin":{"id":"0000origin000000"},"files":[{})";
  for (int i = 0; i < 1'000'000; ++i) manyFiles += ",{}";
  manyFiles += "]}";

  struct Case {
    const char* why;
    Reply reply;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"another group", post(dumpJSON(offered("j1", {self}, 1, true)), "other"), 403, "khác mã nhóm Cuebolt"},
      {"not JSON", post("{", o.group()), 400, "job lỗi định dạng"},
      {"not an object", post("[1]", o.group()), 400, "job lỗi định dạng"},
      {"a wrong type", post("{\"files\":\"x\"}", o.group()), 400, "job lỗi định dạng"},
      {"over 16 MiB", post("{\"label\":\"" + std::string(16u << 20, 'x') + "\"}", o.group()), 400, "job lỗi định dạng"},
      {"no file", offer(offered("j2", {self}, 0, true)), 409, "job không hợp lệ"},
      {"2001 files", offer(offered("j3", {self}, 2001, true)), 409, "job không hợp lệ"},
      {"no id", offer(noId), 409, "job không hợp lệ"},
      {"an id that climbs in a request path", offer(offered("../../../../admin/reboot?now=1&x=", {self}, 1, true)), 409,
       "job không hợp lệ"},
      {"an id with a blank", offer(offered("a b", {self}, 1, true)), 409, "job không hợp lệ"},
      {"a NUL in a file name", offer(nulName), 409, "job không hợp lệ"},
      {"a line feed in a relative folder", offer(lineInRel), 409, "job không hợp lệ"},
      {"not a target", offer(offered("j4", {"someone"}, 1, true)), 409, "job không gửi cho máy này"},
      {"offered by another node than its origin", post(dumpJSON(offered("j7", {self}, 1, true)), o.group(), "other"),
       409, "job không hợp lệ"},
      {"no origin and no sender", post(dumpJSON(noOrigin), o.group(), ""), 409, "job không hợp lệ"},
      {"values costing far more than their text", post(manyFiles, o.group()), 413, "nội dung quá lớn"},
  };
  o.n->cfg().update([](node::Config& c) { c.useResolume = false; });
  cases.push_back({"a replace job without Resolume", offer(offered("j5", {self}, 1, false)), 409,
                   "máy " + name + " đang tắt chế độ nhận file"});
  o.n->cfg().update([](node::Config& c) { c.receive = false; });
  cases.push_back({"receiving off", offer(offered("j6", {self}, 1, true)), 409,
                   "máy " + name + " đang tắt chế độ nhận file"});
  for (auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.why << ": " << c.reply.body;
    EXPECT_EQ(c.reply.json()["error"], c.error) << c.why;
    // The refusals echo outside text: never to be taken for a page.
    EXPECT_EQ(c.reply.headers.get("X-Content-Type-Options"), "nosniff") << c.why;
  }
  EXPECT_TRUE(o.n->store().views("", 0).empty()) << "no refused offer is stored";
}

// One exchange on a connection made from another loopback address; the reply as
// it came.
std::string exchangeFrom(const char* source, int port, const std::string& request) {
  RawSock s;
  if (!s.connectFrom(source, port) || !s.sendAll(request)) return {};
  return s.readAll(20s);
}

TEST(PeerCommand, OnlyTheJobsOriginAndTargetsSteerItsItems) {
  OriginRig o;
  const std::string self = o.n->id();
  node::JobRec rec;
  rec.job.id = "j";
  rec.job.origin.id = "0000origin000000";
  rec.job.targets = {node::NodeRef{.id = self}, node::NodeRef{.id = "0000target000002"}};
  rec.job.files = {node::FileSpec{.idx = 0, .name = "a.mov"}};
  ASSERT_TRUE(o.n->store().add(rec));
  auto phase = [&] { return o.n->store().getItem("j", self, 0)->phase; };
  auto cancel = [&](const std::string& from) {
    Call c;
    c.method = "POST";
    c.target = "/api/v1/cmd";
    c.body = R"({"job":"j","idx":0,"action":"cancel"})";
    c.headers = {{"X-Cbt-Group", o.group()}};
    if (!from.empty()) c.headers.push_back({"X-Cbt-From", from});
    return request(o.port(), c);
  };
  for (const std::string from : {"", "0000stranger0003"}) {
    o.n->state().setSelf("j", 0, node::phase("error", "m"));
    auto r = cancel(from);
    EXPECT_EQ(r.status, 403) << from;
    EXPECT_EQ(r.json()["error"], "máy gửi lệnh không thuộc job này");
    EXPECT_EQ(phase(), "error") << "a refused command changes nothing";
  }
  // From another address, where none of these nodes is known to be: a claimed id
  // proves nothing (ids are public, the group code is broadcast), and neither do
  // headers that name this machine's loopback, whose callers are believed.
  const std::string forwarded =
      "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\nForwarded: for=127.0.0.1\r\n";
  for (const std::string& from : std::vector<std::string>{"0000origin000000", "0000target000002", self}) {
    o.n->state().setSelf("j", 0, node::phase("error", "m"));
    const std::string body = R"({"job":"j","idx":0,"action":"cancel"})";
    auto reply = exchangeFrom("127.0.0.2", o.port(),
                              "POST /api/v1/cmd HTTP/1.1\r\nHost: x\r\nX-Cbt-Group: " + o.group() +
                                  "\r\nX-Cbt-From: " + from + "\r\n" + forwarded + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << from << ": " << reply;
    EXPECT_EQ(phase(), "error") << from;
    const std::string route = R"({"job":"j","node":")" + self + R"(","kind":"wifi"})";
    reply = exchangeFrom("127.0.0.2", o.port(),
                         "POST /api/v1/reroute HTTP/1.1\r\nHost: x\r\nX-Cbt-Group: " + o.group() +
                             "\r\nX-Cbt-From: " + from + "\r\nContent-Length: " + std::to_string(route.size()) +
                             "\r\nConnection: close\r\n\r\n" + route);
    EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << "reroute claimed by " << from << ": " << reply;
  }
  for (const std::string from : {"0000origin000000", "0000target000002"}) {
    o.n->state().setSelf("j", 0, node::phase("error", "m"));
    EXPECT_EQ(cancel(from).status, 200) << from;
    EXPECT_EQ(phase(), "cancelled") << from;
  }
}

// Many large peer bodies at once: only a few are ever read whole at a time, and
// what they took goes back to the system. The bound is in bodies: what one large
// body alone costs the node at its peak (about six times its size once parsed, as
// the platform's allocator makes it: 110 MiB on Linux, 127 MiB under Wine) is
// measured first, and 100 at once must cost less than three of it.
TEST(Offer, ManyLargeBodiesAtOnceCostAFewBodiesOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose, so the size tells nothing here";
#endif
  TempDir d;
  std::string group;
  {
    auto store = node::loadConfig(d.path());
    group = store->get().group;
  }
  NodeProcess node({.dir = d.path(), .port = freePort()});
  const int64_t before = peakMemory(node.pid());
  ASSERT_GT(before, 0);
  const std::string body = "{\"label\":\"" + std::string(16u << 20, 'x') + "\"}";
  const std::string head = "POST /api/v1/job HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Cbt-Group: " + group +
                           "\r\nX-Cbt-From: 0000origin000000\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  auto send = [&](int senders) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < senders; ++i)
      threads.emplace_back([&] {
        RawSock s;
        s.setTimeouts(60s);
        if (s.connect(node.port()) && s.sendAll(head) && s.sendAll(body)) s.readAll(60s);
      });
  };
  send(1);
  const int64_t one = peakMemory(node.pid()) - before;
  ASSERT_GT(one, int64_t{16} << 20) << "one body must at least be held whole";
  send(100);
  const int64_t grew = peakMemory(node.pid()) - before;
  RecordProperty("oneBodyMiB", static_cast<int>(one >> 20));  // in the XML report, to follow the costs
  RecordProperty("hundredBodiesMiB", static_cast<int>(grew >> 20));
  EXPECT_LT(grew, 3 * one) << "100 bodies grew the node by " << (grew >> 20) << " MiB, one alone by " << (one >> 20)
                           << " MiB";
  EXPECT_EQ(get(node.port(), "/api/v1/ping").status, 200);
}

// Any node of the group can offer jobs: a flood of offers that will stay active
// (their origin does not answer), dated now and later, must not make room by
// deleting jobs that are still running here; the offers past the store's room are
// answered 503, which a genuine origin retries.
TEST(Offer, AFloodOfOffersNeverDeletesRunningJobs) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.useResolume = false; });
  const std::string self = o.n->id();
  const int64_t hourAgo = cuebolt::nowMs() - 3600 * 1000;
  node::JobRec local;
  local.job.id = "local";
  local.job.created = hourAgo;
  local.job.copy = true;
  local.job.origin.id = self;
  local.job.targets = {node::NodeRef{.id = "0000target000002"}};
  local.job.files = {node::FileSpec{.idx = 0, .name = "a.mov"}};
  ASSERT_TRUE(o.n->store().add(local));
  ASSERT_TRUE(o.n->store().placeholder("local", "0000target000002", 0, "downloading", ""));
  auto offer = [&](const std::string& id, const std::string& origin, int64_t created) {
    auto j = offered(id, {self}, 1, true);
    j["origin"]["id"] = origin;
    j["created"] = created;
    Call c;
    c.method = "POST";
    c.target = "/api/v1/job";
    c.body = j.dump();
    c.headers = {{"X-Cbt-Group", o.group()}, {"X-Cbt-From", origin}};
    return request(o.port(), c).status;
  };
  ASSERT_EQ(offer("genuine", "0000origin000000", hourAgo + 1), 200);
  std::map<int, int> answers;
  for (int i = 0; i < 150; ++i)
    ++answers[offer("junk" + std::to_string(i), "0000junk" + std::to_string(1000 + i) + "xxxx", cuebolt::nowMs() + i * 60000)];
  EXPECT_TRUE(o.n->store().has("local")) << "a running job of this node";
  EXPECT_TRUE(o.n->store().has("genuine")) << "an offer still running here";
  EXPECT_GT(answers[503], 0);
  EXPECT_EQ(answers[200] + answers[503], 150);
  EXPECT_LE(o.n->store().views("", 0).size(), 2 * node::Store::kMax);
}

// An offer in the name of a node the peer table knows, from elsewhere, cannot make
// this node fetch from the caller; nor is an offer in this node's own name taken.
TEST(Offer, TheOriginIsReachedWhereItIsKnownNotWhereAClaimCameFrom) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.useResolume = false; });
  const std::string self = o.n->id();
  netx::Announce known;
  known.app = std::string(netx::kAppID);
  known.id = "0000origin000000";
  known.name = "Máy gốc";
  known.g = o.group();
  known.port = 1;
  o.n->peers().seen(known, "127.0.0.3", netx::Iface{}, false);
  auto offerFrom = [&](const std::string& ip, const std::string& id, const std::string& origin) {
    auto j = offered(id, {self}, 1, true);
    j["origin"]["id"] = origin;
    j["origin"]["addrs"] = {"127.0.0.3", "127.0.0.2"};
    const std::string body = j.dump();
    return exchangeFrom(ip.c_str(), o.port(),
                        "POST /api/v1/job HTTP/1.1\r\nHost: x\r\nX-Cbt-Group: " + o.group() + "\r\nX-Cbt-From: " + origin +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  auto addrs = [&](const std::string& id) {
    auto job = o.n->store().jobCopy(id);
    return job ? job->origin.addrs : std::vector<std::string>{"(not stored)"};
  };
  EXPECT_EQ(offerFrom("127.0.0.2", "claimed", "0000origin000000").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(addrs("claimed"), (std::vector<std::string>{"127.0.0.3"}));
  EXPECT_EQ(offerFrom("127.0.0.3", "real", "0000origin000000").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(addrs("real"), (std::vector<std::string>{"127.0.0.3"}));
  // A node nobody knows yet is reached where its offer came from.
  EXPECT_EQ(offerFrom("127.0.0.2", "stranger", "0000stranger0003").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(addrs("stranger"), (std::vector<std::string>{"127.0.0.2"}));
  auto own = offerFrom("127.0.0.2", "mine", self);
  EXPECT_EQ(own.rfind("HTTP/1.1 409", 0), 0u) << own;
  EXPECT_FALSE(o.n->store().has("mine"));
}

TEST(Offer, AcceptedOnceWithTheCallerFirstAndNoHashes) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.useResolume = false; });  // copy jobs still come in
  const std::string self = o.n->id();
  auto post = [&](const Json& j) {
    Call c;
    c.method = "POST";
    c.target = "/api/v1/job";
    c.body = dumpJSON(j);
    c.headers = {{"X-Cbt-Group", o.group()}, {"X-Cbt-From", "0000origin000000"}};
    return request(o.port(), c);
  };
  auto j = offered("jobA", {self}, 2, true);
  auto r = post(j);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto stored = o.n->store().jobCopy("jobA");
  ASSERT_TRUE(stored);
  // Where the offer came from; an address the origin is not known at is never tried.
  EXPECT_EQ(stored->origin.addrs, (std::vector<std::string>{"127.0.0.1"}));
  for (size_t i = 0; i < stored->files.size(); ++i) {
    EXPECT_EQ(stored->files[i].idx, static_cast<int64_t>(i));
    EXPECT_TRUE(stored->files[i].hash.empty());
  }

  // Offered again (another label): accepted, nothing changes.
  j["label"] = "changed";
  EXPECT_EQ(post(j).status, 200);
  EXPECT_EQ(o.n->store().jobCopy("jobA")->label, "offered");

  // From an address already listed: that one, once.
  auto k = offered("jobB", {self}, 1, true);
  k["origin"]["addrs"] = {"10.9.9.9", "127.0.0.1", "127.0.0.1"};
  EXPECT_EQ(post(k).status, 200);
  EXPECT_EQ(o.n->store().jobCopy("jobB")->origin.addrs, (std::vector<std::string>{"127.0.0.1"}));

  // A route's share is where the node of an agentless machine writes what it
  // receives: an offer, or a route pushed later, keeps only a share of this node's.
  o.n->cfg().update([](node::Config& c) { c.shareLocal = {"\\\\res\\media"}; });
  auto shareOf = [&](const std::string& id) {
    auto job = o.n->store().jobCopy(id);
    return job && job->routes.count(self) ? job->routes.at(self).share : "(no route)";
  };
  struct {
    const char* id;
    const char* share;
    const char* kept;
  } offers[] = {
      {"shared-elsewhere", "\\\\attacker\\share", ""},
      {"shared-own", "\\\\res\\media", "\\\\res\\media"},
  };
  for (const auto& c : offers) {
    auto s = offered(c.id, {self}, 1, true);
    s["routes"] = {{self, {{"kind", "ethernet"}, {"share", c.share}}}};
    EXPECT_EQ(post(s).status, 200) << c.id;
    EXPECT_EQ(shareOf(c.id), c.kept) << c.id;
  }
  Call push;
  push.method = "POST";
  push.target = "/api/v1/route";
  push.body = dumpJSON(Json{{"job", "shared-own"}, {"route", {{"kind", "ethernet"}, {"share", "/tmp/elsewhere"}}}});
  push.headers = {{"X-Cbt-Group", o.group()}, {"X-Cbt-From", "0000origin000000"}};
  EXPECT_EQ(request(o.port(), push).status, 200);
  EXPECT_EQ(shareOf("shared-own"), "");
}

}  // namespace
}  // namespace cuebolt::test

namespace cuebolt::test {
namespace {

TEST(Probe, ListsTheChosenMediaFilesThatAreNotDXV) {
  OriginRig o;
  auto wav = o.file("1 tone.wav", "RIFF....WAVE");
  auto mov = o.file("2 clip.mov", "not really a movie");
  auto doc = o.file("notes.txt", "text");
  auto r = pagePost(o.port(), "/ui/probe",
                    dumpJSON(Json{{"paths", {wav.string(), mov.string(), doc.string()}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["files"], 2) << "media files only";
  EXPECT_EQ(j["dxvOnly"], o.n->cfg().get().dxvOnly);
  ASSERT_EQ(j["notDXV"].size(), 2u);
  EXPECT_EQ(j["notDXV"][0]["name"], "1 tone.wav");
  EXPECT_EQ(j["notDXV"][1]["name"], "2 clip.mov");
  EXPECT_TRUE(j["notDXV"][0].contains("what"));
  auto none = pagePost(o.port(), "/ui/probe", "{\"paths\":[]}").json();
  EXPECT_EQ(none["notDXV"], Json::array()) << "an empty list, never null";
  EXPECT_EQ(pagePost(o.port(), "/ui/probe", "{\"paths\":3}").status, 400);
}

}  // namespace
}  // namespace cuebolt::test

namespace cuebolt::test {
namespace {

// A browser elsewhere holding a guest session of the rig's node.
Reply asGuest(OriginRig& o, const std::string& target, const std::string& body) {
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.hostHeader = "studio.example";
  c.headers = {{"X-Cbt-UI", "1"},
               {"Cookie", "cbts=" + node::signSession(o.n->cfg().get(), "guest", 60s, node::unixNow())}};
  return request(o.port(), c);
}

TEST(GuestPages, APathWithANulNeverReachesTheFileItNames) {
  OriginRig o;
  const fs::path media = o.home.path() / "media";
  o.n->cfg().update([&](node::Config& c) {
    c.guestPass = "guest-record";
    c.mediaRoot = media.string();
    c.receive = true;
    c.useResolume = true;
  });
  const fs::path batch = media / ".Cuebolt-staging" / sys::pathFromUtf8("Khách gửi b");
  fs::create_directories(batch);
  writeFileAtomic(batch / "a.mov", "guest bytes", 0644);
  const std::string config = (o.home.path() / "config.json").string();
  const std::string secret = o.n->cfg().get().sessionKey;
  ASSERT_NE(readFile(config).find(secret), std::string::npos);

  // Read up to the NUL it is the configuration; read whole it climbs back into
  // the guest's own batch folder.
  const std::string crafted = config + std::string(1, '\0') + "/../media/.Cuebolt-staging/Khách gửi b/a.mov";
  for (bool copy : {false, true}) {
    Json body{{"paths", {crafted}}, {"copy", copy}};
    if (copy) body["root"] = batch.string();
    auto r = asGuest(o, "/ui/job", dumpJSON(body));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], "đường dẫn có ký tự điều khiển");
  }
  EXPECT_TRUE(o.n->store().views("", 0).empty()) << "no job is made";

  // A job that holds such a path anyway (stored before) serves nothing.
  // Its recorded size and time are the configuration's, so only the path stands
  // between the peer and the file.
  auto job = o.addJob({config});
  o.n->store().with(job, [&](node::JobRec& r) { r.src[0] = crafted; });
  auto blob = o.peer("/api/v1/blob/" + job + "/0");
  EXPECT_EQ(blob.status, 404) << blob.body;
  EXPECT_EQ(blob.body.find(secret), std::string::npos) << "the session key went out";
}

TEST(GuestPages, AGuestIsHeldToItsOwnSendsAndTheBoxLockComesFirst) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.guestPass = "guest-record"; });
  auto clip = o.file("1 a.mov", "a");

  o.n->cfg().update([](node::Config& c) { c.lockDrop = true; });
  EXPECT_EQ(asGuest(o, "/ui/job", dumpJSON(Json{{"paths", {clip.string()}}})).status, 423);
  o.n->cfg().update([](node::Config& c) { c.lockDrop = false; });
  auto outside = asGuest(o, "/ui/job", dumpJSON(Json{{"paths", {clip.string()}}}));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.json()["error"], "chỉ gửi được file vừa tải lên");

  auto mine = o.addJob({clip});
  o.n->store().with(mine, [](node::JobRec& r) { r.job.guest = true; });
  auto operators = o.addJob({clip});
  auto elsewhere = o.addJob({clip});
  o.n->store().with(elsewhere, [](node::JobRec& r) {
    r.job.guest = true;
    r.job.origin.id = "0000000000000other";
  });
  auto route = [&](const std::string& job, const std::string& kind) {
    return asGuest(o, "/ui/route", dumpJSON(Json{{"job", job}, {"node", "someone"}, {"kind", kind}}));
  };
  for (const auto& job : {operators, elsewhere}) {
    auto r = route(job, "wifi");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"], "máy khách chỉ đổi đường lần gửi của máy khách");
  }
  auto own = route(mine, "wifi");
  EXPECT_EQ(own.status, 409) << "a guest's own send passes to the route change itself";
  EXPECT_EQ(own.json()["error"], "máy đó không nhận lần gửi này");
  EXPECT_EQ(route("nojob", "wifi").json()["error"], "không có lần gửi này");
  EXPECT_EQ(route(mine, "fiber").status, 400);
}

TEST(LinkChoice, SetsAndClearsTheOperatorsPickPerMachine) {
  OriginRig o;
  EXPECT_EQ(pagePost(o.port(), "/ui/link", "{\"id\":\"peer1\",\"kind\":\"wifi\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(o.n->cfg().get().links.at("peer1"), "wifi");
  EXPECT_EQ(pagePost(o.port(), "/ui/link", "{\"id\":\"peer1\",\"kind\":\"\"}").status, 200);
  EXPECT_EQ(o.n->cfg().get().links.count("peer1"), 0u) << "an empty kind returns to the default";
  for (const char* bad : {"{\"id\":\"\",\"kind\":\"wifi\"}", "{\"id\":\"p\",\"kind\":\"fiber\"}", "nope"}) {
    auto r = pagePost(o.port(), "/ui/link", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "sai định dạng") << bad;
  }
}

}  // namespace
}  // namespace cuebolt::test
