/*
 * Checks the scan that walks a composition layer by layer and lists the cells holding files. Each
 * test starts a fake Resolume, in places with a fault on layer 2, runs the scan and compares both
 * the result and the layer reads the fake logged. The times in that log show the pauses between
 * reads and before a retry. The last test covers the small functions for pauses, live states,
 * titles and names on their own.
 */
#include "resolume/scan.h"

#include <gtest/gtest.h>

#include "fakes/fake_resolume.h"
#include "resolume/client.h"

namespace cuebolt::resolume {
namespace {

using fakes::Fault;
using fakes::FakeResolume;

// Three of the six cells should be listed: the first and fourth of layer 1 and the only one of
// layer 2. The empty cell, the source and the cell whose state is "EMPTY" despite its path are
// left out. Layer 3 has no clips but still counts as a layer.
Json scanShow() {
  return Json::parse(R"({"layers": [
    {"name": "Songs", "clips": [
      {"path": "D:\\Media\\30.1 Intro.mov", "name": "30.1 Intro", "connected": "Connected & previewing"},
      {},
      {"source": "Camera 1"},
      {"path": "D:\\Media\\song.wav", "audioOnly": true, "raw": {"name": "Plain text name"}},
      {"path": "D:\\Media\\hidden.mov", "connected": "EMPTY"}]},
    {"name": "", "clips": [
      {"path": "D:\\Media\\mixed.mov", "audio": true, "raw": {"video": {"fileinfo": {"path": ""}}, "name": 42}}]},
    {"name": " Cam # ", "clips": []}]})");
}

// Keeps the requests under the layers address, in the order received, so indexes into the result
// follow the walk.
std::vector<fakes::LoggedRequest> layerReads(const FakeResolume& fake) {
  std::vector<fakes::LoggedRequest> out;
  for (const auto& r : fake.requests())
    if (r.path.rfind("/composition/layers/", 0) == 0) out.push_back(r);
  return out;
}

TEST(Scan, WalksLayersInOrderUntilTheFirstMissingOne) {
  FakeResolume fake(scanShow());
  fake.addFault(Fault{.method = "GET", .path = "/composition/layers/2", .delay = 80ms});
  Client c("127.0.0.1", fake.start());
  // Paths under D:\Media, as Resolume reports them, come back under Z:\Show, which is why the
  // paths expected below differ from the fixture.
  c.setPathMap({"Z:\\Show"}, "D:\\Media");
  std::vector<int> progress;
  auto r = c.scan(Context::background(), [&](int i) { progress.push_back(i); });

  EXPECT_EQ(r.layers, 3);
  EXPECT_EQ(progress, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(r.clips, 3);
  ASSERT_EQ(r.slots.size(), 3u);
  const auto& a = r.slots[0];
  EXPECT_EQ(std::tie(a.layer, a.clip, a.name, a.path, a.live, a.layerName),
            std::make_tuple(1, 1, std::string("30.1 Intro"), std::string("Z:\\Show\\30.1 Intro.mov"), true,
                            std::string("Songs")));
  EXPECT_EQ(a.clipId, fake.clipID(1, 1));
  // An audio-only clip, with its name sent as plain text.
  EXPECT_EQ(std::tie(r.slots[1].clip, r.slots[1].name, r.slots[1].path, r.slots[1].live),
            std::make_tuple(4, std::string("Plain text name"), std::string("Z:\\Show\\song.wav"), false));
  // An empty video path falls back to the audio one; a number as name gives no name.
  EXPECT_EQ(std::tie(r.slots[2].layer, r.slots[2].name, r.slots[2].path, r.slots[2].layerName),
            std::make_tuple(2, std::string(""), std::string("Z:\\Show\\mixed.mov"), std::string("Layer 2")));
  EXPECT_GE(r.maxLayerMs, 80);
  EXPECT_GT(r.bytes, 0);

  auto reads = layerReads(fake);
  // Layers 1 to 3 and then layer 4, whose 404 ends the walk without an error and without a
  // progress call.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[3].path, "/composition/layers/4");
  EXPECT_EQ(reads[3].status, 404);
  // The pause after each layer follows how long Resolume took to answer it.
  for (size_t i = 1; i < reads.size(); ++i) {
    Duration served = reads[i - 1].replied - reads[i - 1].received;
    EXPECT_GE(reads[i].received - reads[i - 1].replied, scanPause(served)) << "after layer " << i;
  }
  // Layer 2 took at least 80 ms to answer, and the pause is one and a half times that: 120 ms.
  EXPECT_GE(reads[2].received - reads[1].replied, 120ms);
}

TEST(Scan, RetriesTransientFailuresTwice) {
  FakeResolume fake(scanShow());
  fake.addFault(Fault{.method = "GET", .path = "/composition/layers/2", .status = 500, .times = 1});
  Client c("127.0.0.1", fake.start());
  auto r = c.scan(Context::background());
  EXPECT_EQ(r.layers, 3);
  auto reads = layerReads(fake);
  // The reads are layers 1, 2, 2, 3 and 4; the second is the one that got the 500.
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[1].status, 500);
  EXPECT_EQ(reads[2].path, "/composition/layers/2");
  EXPECT_GE(reads[2].received - reads[1].replied, 400ms);
}

TEST(Scan, FailsOnPersistentOrRefusingErrors) {
  struct Case {
    int status;
    size_t reads;  // reads of layer 2
  } cases[] = {{500, 3}, {403, 1}};
  // A 500 is tried three times, the first read and two retries, and then its status reaches the
  // caller. A 403 is not retried. The fault has no times limit here, so it does not wear off
  // between reads.
  for (const auto& cs : cases) {
    FakeResolume fake(scanShow());
    fake.addFault(Fault{.method = "GET", .path = "/composition/layers/2", .status = cs.status});
    Client c("127.0.0.1", fake.start());
    try {
      c.scan(Context::background());
      ADD_FAILURE() << cs.status << ": the scan succeeded";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, cs.status);
    }
    size_t n = 0;
    for (const auto& r : layerReads(fake)) n += r.path == "/composition/layers/2";
    EXPECT_EQ(n, cs.reads) << cs.status;
  }
}

TEST(Scan, ALayerThatCannotBeDecodedFailsTheScan) {
  struct Case {
    const char* body;
  } cases[] = {{"{not json"}, {R"({"clips": [{"connected": "Connected"}]})"}, {R"({"clips": {"a": 1}})"},
               {R"({"clips": [{"video": {"fileinfo": {"path": 7}}}]})"}};
  for (const auto& cs : cases) {
    FakeResolume fake(scanShow());
    // Status 200 makes the body alone the cause of the failure. The wrong shapes are a bare string
    // for connected, an object for clips and a number for the path; a number as a clip's name, by
    // contrast, is tolerated in scanShow().
    fake.addFault(Fault{.method = "GET", .path = "/composition/layers/2", .status = 200, .body = cs.body});
    Client c("127.0.0.1", fake.start());
    try {
      c.scan(Context::background());
      ADD_FAILURE() << cs.body;
    } catch (const Error& e) {
      // Only the start is compared: it names the layer, and the rest of the text is left open.
      EXPECT_EQ(e.text().rfind("layer 2: JSON lỗi: ", 0), 0u) << e.text();
    }
  }
}

TEST(Scan, EmptyCompositionAndCancellation) {
  FakeResolume empty(Json::object());
  Client c("127.0.0.1", empty.start());
  auto r = c.scan(Context::background());
  EXPECT_EQ(r.layers, 0);
  EXPECT_TRUE(r.slots.empty());

  FakeResolume fake(scanShow());
  Client c2("127.0.0.1", fake.start());
  auto ctx = Context::background().child();
  // The callback cancels during layer 1. The scan then throws instead of returning what it has so
  // far, and layer 2 is not read.
  EXPECT_THROW(c2.scan(ctx, [&](int) { ctx.cancel(); }), Error);
  EXPECT_EQ(layerReads(fake).size(), 1u);
}

TEST(Scan, Helpers) {
  // One and a half times 20 ms would be 30, so the 60 ms floor applies; 200 ms gives 300; 2 s
  // would give 3 s and is capped at 1 s.
  EXPECT_EQ(scanPause(20ms), 60ms);
  EXPECT_EQ(scanPause(200ms), 300ms);
  EXPECT_EQ(scanPause(2s), 1s);

  for (const char* live : {"Connected", " connected & previewing", "CONNECTED"}) EXPECT_TRUE(isLive(live)) << live;
  // "Disconnected" contains the word but does not begin with it, so a plain substring search would
  // be wrong here.
  for (const char* off : {"Disconnected", "Previewing", "Empty", ""}) EXPECT_FALSE(isLive(off)) << off;

  // Each # becomes the layer number and outer spaces go; a blank name falls back to "Layer" and
  // the number.
  EXPECT_EQ(layerTitle("Cam #", 3), "Cam 3");
  EXPECT_EQ(layerTitle(" #/# ", 12), "12/12");
  EXPECT_EQ(layerTitle("  ", 3), "Layer 3");

  // Takes text given plainly or under "value"; anything else, a number or null included, gives an
  // empty string and no error.
  EXPECT_EQ(paramString(Json("Intro")), "Intro");
  EXPECT_EQ(paramString(Json{{"value", "Intro"}, {"id", 5}}), "Intro");
  EXPECT_EQ(paramString(Json{{"value", 5}}), "");
  EXPECT_EQ(paramString(Json(42)), "");
  EXPECT_EQ(paramString(Json()), "");
}

}  // namespace
}  // namespace cuebolt::resolume
