/*
 * Pins down the JSON form of the node records: the exact keys and their order, which keys are left
 * out, and how forgiving the reader is. Records go through toOJson and dumpJSON to text, and text
 * goes through parseJSON and readJSONValue back into records. Expected texts are spelled out by
 * hand, so a renamed or moved key fails here even when writer and reader still agree with each
 * other. The tests share no state, and the last one checks phase grouping without any JSON.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "node/common/records.h"

namespace cuebolt::node {
namespace {

// Goes through real text rather than just the JSON value, so escaping and number formatting are
// covered too. A key the writer left out comes back as whatever T{} holds, so comparing the result
// also shows that leaving it out lost nothing.
template <class T>
T roundTrip(const T& v) {
  T out{};
  readJSONValue(parseJSON(dumpJSON(toOJson(v))), out);
  return out;
}

TEST(Records, EmptyRecordsWriteOnlyTheirAlwaysPresentKeys) {
  EXPECT_EQ(dumpJSON(toOJson(Item{})), R"({"phase":"","seq":0,"at":0})");
  EXPECT_EQ(dumpJSON(toOJson(Work{})), "{}");
  EXPECT_EQ(dumpJSON(toOJson(Route{})), R"({"kind":""})");
  EXPECT_EQ(dumpJSON(toOJson(NodeRef{})), R"({"id":"","name":""})");
  EXPECT_EQ(dumpJSON(toOJson(FileSpec{})), R"({"idx":0,"name":"","size":0,"mtime":0,"fp":"","prefix":""})");
  // Empty files and targets stay as [], and the nested origin keeps its own fixed keys, while
  // copy, stamp and routes vanish when unset.
  EXPECT_EQ(dumpJSON(toOJson(Job{})), R"({"id":"","created":0,"label":"","origin":{"id":"","name":""},"files":[],"targets":[]})");
  // states is always present, work and src only when made.
  EXPECT_EQ(dumpJSON(toOJson(JobRec{})),
            R"({"job":{"id":"","created":0,"label":"","origin":{"id":"","name":""},"files":[],"targets":[]},"states":{},"seen":0})");
}

TEST(Records, FullItemKeepsTheWireOrderAndSurvivesARoundTrip) {
  Item it;
  it.phase = "done";
  it.msg = "xong";
  it.done = 10;
  it.speed = 1.5;
  it.slots = {"L1·C2"};
  it.cands = {Cand{"k", "n", "/p", "b", {"L1·C1"}, 0.5}};
  it.warn = "w";
  // The largest unsigned 64-bit value, 2^64-1. Passing it through a double would round it to 2^64,
  // so it shows that seq stays an integer both ways.
  it.seq = 18446744073709551615ull;
  it.at = 1700000000000;
  it.ph = true;
  it.old = {SlotFile{"L1·C2", "/old.mov", "old", true}};
  // Member and key differ here: newPath is written as "new", and doned below as "doneAt".
  it.newPath = "/new.mov";
  it.media = "m";
  it.diff = "d";
  it.doned = 5;
  it.link = "wifi";
  it.wait = true;
  auto text = dumpJSON(toOJson(it));
  EXPECT_EQ(text,
            R"({"phase":"done","msg":"xong","done":10,"speed":1.5,"slots":["L1·C2"],)"
            R"("cands":[{"key":"k","name":"n","path":"/p","base":"b","slots":["L1·C1"],"score":0.5}],)"
            R"("warn":"w","seq":18446744073709551615,"at":1700000000000,"ph":true,)"
            R"("old":[{"pos":"L1·C2","path":"/old.mov","name":"old","empty":true}],"new":"/new.mov",)"
            R"("media":"m","diff":"d","doneAt":5,"link":"wifi","wait":true})");
  EXPECT_EQ(roundTrip(it), it);
}

TEST(Records, JobRecordRoundTripKeepsNullWorkEntriesAndOptionalKeys) {
  JobRec r;
  r.job.id = "0123456789abcdef";
  r.job.created = 42;
  r.job.label = "<a&b>";
  r.job.origin = NodeRef{"o", "Origin", 40404, {"10.0.0.1", "fe80::1"}};
  FileSpec f;
  f.idx = 0;
  f.name = "30.1 intro.mov";
  f.size = 7;
  f.fp = "fp";
  f.prefix = "30.1";
  f.pin = Pin{2, 3};
  f.dir = "30 Intro";
  r.job.files = {f};
  r.job.targets = {NodeRef{"t", "T", 0, {}}};
  r.job.copy = true;
  r.job.stamp = "05.03.2026 09h07p";
  r.job.routes["t"] = Route{"ethernet", "10.0.0.1", "10.0.0.2", ""};
  r.states["t"] = {Item{}};
  Work w;
  w.localPath = "/m/x.mov";
  w.verified = true;
  w.applied = {AppliedSlot{1, 2, "/o", "/n", "old", true}};
  // The empty first entry must be written as null. Dropping it would move w from index 1 to index
  // 0.
  r.work = {std::nullopt, w};
  r.src = {"/src/x.mov"};
  r.seen = 99;

  auto text = dumpJSON(toOJson(r));
  EXPECT_NE(text.find(R"("label":"\u003ca\u0026b\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"("work":[null,{"localPath":"/m/x.mov","verified":true,"applied":[{"layer":1,"clip":2,"oldPath":"/o","newPath":"/n","oldName":"old","wasEmpty":true}]}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("routes":{"t":{"kind":"ethernet","from":"10.0.0.1","to":"10.0.0.2"}})"), std::string::npos);
  EXPECT_NE(text.find(R"("pin":{"layer":2,"clip":3})"), std::string::npos);

  auto back = roundTrip(r);
  EXPECT_EQ(back.job, r.job);
  EXPECT_EQ(back.states, r.states);
  EXPECT_EQ(back.work, r.work);
  EXPECT_EQ(back.src, r.src);
  EXPECT_EQ(back.seen, 99);
  // The match name is dir, a slash, then name; prefix plays no part in it.
  EXPECT_EQ(r.job.files[0].matchName(), "30 Intro/30.1 intro.mov");
}

TEST(Records, JobRequestTellsAbsentNullAndEmptyTargetsApartAndNeverReadsGuest) {
  // hasTargets is separate from the count because a missing list and an empty one would both give
  // 0.
  struct Case {
    const char* json;
    bool hasTargets;
    size_t targets;
    bool hasSelf;
  } cases[] = {
      {R"({"paths":["/a"]})", false, 0, false},               // absent: every eligible peer
      {R"({"targets":null,"self":null})", false, 0, false},  // null counts as absent
      {R"({"targets":[],"self":false})", true, 0, true},     // an empty list: nobody
      {R"({"targets":["x","y"],"self":true})", true, 2, true},
  };
  for (const auto& c : cases) {
    JobRequest r;
    readJSONValue(parseJSON(c.json), r);
    EXPECT_EQ(r.targets.has_value(), c.hasTargets) << c.json;
    if (r.targets) {
      EXPECT_EQ(r.targets->size(), c.targets) << c.json;
    }
    EXPECT_EQ(r.self.has_value(), c.hasSelf) << c.json;
  }
  // guest stays false though the JSON says true, and setting it in code writes no key, so the flag
  // crosses in neither direction.
  JobRequest r;
  readJSONValue(parseJSON(R"({"guest":true,"pin":{"layer":1,"clip":4},"links":{"n":"wifi"}})"), r);
  EXPECT_FALSE(r.guest);
  ASSERT_TRUE(r.pin);
  EXPECT_EQ(r.pin->clip, 4);
  EXPECT_EQ(r.links.at("n"), "wifi");
  r.guest = true;
  EXPECT_EQ(dumpJSON(toOJson(r)).find("guest"), std::string::npos);
}

TEST(Records, ReadingIsLenientButRefusesWrongTypes) {
  // Filled beforehand, so that fields left alone can be told from fields reset.
  Item it;
  it.msg = "kept";
  it.slots = {"a"};
  readJSONValue(parseJSON(R"({"phase":"queued","msg":null,"slots":null,"unknown":1})"), it);
  EXPECT_EQ(it.phase, "queued");
  EXPECT_EQ(it.msg, "kept");    // null leaves a text as it is
  EXPECT_TRUE(it.slots.empty());  // and clears a list
  // seq is unsigned: -1 must be refused, not wrapped round to 18446744073709551615.
  EXPECT_THROW(readJSONValue(parseJSON(R"({"seq":-1})"), it), Error);
  Job job;
  EXPECT_THROW(readJSONValue(parseJSON(R"({"files":"x"})"), job), Error);
}

TEST(Records, AWrongTypeNamesItsKeyWhereverTheFieldSits) {
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"seq":"1"})", "seq"},                  // a plain field
      {R"({"targets":"x"})", "targets"},          // an optional list
      {R"({"self":1})", "self"},                  // an optional scalar
      {R"({"pin":{"layer":"2"}})", "layer"},      // inside an optional record
      {R"({"links":{"n":3}})", "links"},          // a map's value
      {R"({"paths":["/a",4]})", "paths"},         // a list's element
  };
  for (const auto& c : cases) {
    JobRequest r;
    Item it;
    try {
      // Item takes the first row, JobRequest the others; unknown keys are ignored by both.
      readJSONValue(parseJSON(c.json), it);
      // Reached only from the second row on, since the first already throws while reading Item.
      readJSONValue(parseJSON(c.json), r);
      ADD_FAILURE() << c.json << " was read";
    } catch (const Error& e) {
      // The key named is the innermost record field: "layer" rather than "pin". Map keys and list
      // positions are not fields, so a bad value under "n" is reported as "links".
      EXPECT_EQ(e.text(), std::string("sai kiểu dữ liệu ở khóa \"") + c.key + "\"") << c.json;
    }
  }
  // A record given as anything but an object or null is of the wrong type.
  Pin pin{1, 2};
  EXPECT_THROW(fromJSON(parseJSON("[1,2]"), pin), Error);
  fromJSON(parseJSON("null"), pin);
  // The extra parentheses keep the macro from splitting Pin{1, 2} at its comma.
  EXPECT_EQ(pin, (Pin{1, 2}));
}

TEST(Records, EventMessagesRoundTripAsAList) {
  std::vector<EventMsg> msgs = {{"j", "n", 3, Item{}}};
  msgs[0].item.phase = "downloading";
  msgs[0].item.seq = 4;
  std::vector<EventMsg> back;
  readJSONValue(parseJSON(dumpJSON(cuebolt::toOJson(msgs))), back);
  // Has to stop the test on a mismatch, as back[0] below would be out of range on an empty list.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].job, "j");
  EXPECT_EQ(back[0].idx, 3);
  EXPECT_EQ(back[0].item, msgs[0].item);
}

TEST(Records, PhaseGroups) {
  for (auto p : {"done", "same", "skip", "error", "saved", "undone", "cancelled"}) EXPECT_TRUE(isFinishedPhase(p)) << p;
  for (auto p : {"ready", "choose"}) {
    EXPECT_TRUE(isHeldPhase(p)) << p;
    EXPECT_FALSE(isFinishedPhase(p)) << p;
  }
  // These belong to neither group, including the empty phase a default Item starts with.
  for (auto p : {"", "queued", "downloading", "applying", "undoing"}) {
    EXPECT_FALSE(isFinishedPhase(p)) << p;
    EXPECT_FALSE(isHeldPhase(p)) << p;
  }
}

}  // namespace
}  // namespace cuebolt::node
