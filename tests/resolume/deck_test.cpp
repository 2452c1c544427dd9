/*
 * Tests Deck, the program's copy of the composition that Resolume shows. load() builds it from a
 * whole composition message; later changes come in by parameter id or by position, and readers ask
 * for a view with the version and shape they last saw, getting either everything or just the
 * changed cells. Most messages come from one shared fake, because its parameter ids are needed to
 * address a cell afterwards. The others are built by hand where a test needs a special form.
 */
#include "resolume/deck.h"

#include <gtest/gtest.h>

#include "fakes/fake_resolume.h"

namespace cuebolt::resolume {
namespace {

using fakes::FakeResolume;

// The composition message of a small show, as the fake's websocket sends it.
Json showMessage(const FakeResolume*& fakeOut) {
  // Static, so the pointer handed out stays valid and the ids are the same in each test; a test
  // that changed this fake would change the data of those after it. Layer 1 has one cell of each
  // sort: a file on air, an empty one, a source without a file, a sound file, and a file whose
  // state says "Empty".
  static fakes::FakeResolume fake(Json::parse(R"({
    "columns": ["Intro #", "", "Outro"],
    "decks": [{"name": "Main", "selected": false}, {"name": "Encore", "selected": true}],
    "layers": [
      {"name": "Songs", "clips": [
        {"path": "D:\\Media\\a.mov", "name": "A", "connected": "Connected"},
        {},
        {"source": "Camera 1", "name": "Cam"},
        {"path": "D:\\Media\\d.wav", "audioOnly": true},
        {"path": "D:\\Media\\e.mov", "connected": "Empty"}]},
      {"name": "", "clips": [{"path": "D:\\Media\\b.mov", "name": "B"}]}]})"));
  fakeOut = &fake;
  return fake.composition();
}

// A deck already loaded with the show, together with the fake that knows its ids.
struct Loaded {
  Deck deck;
  const fakes::FakeResolume* fake = nullptr;
  Loaded() {
    // Plays the path map: substr(2) drops the drive, so D:\Media\a.mov becomes Z:\Media\a.mov.
    deck.load(showMessage(fake), [](const std::string& p) { return "Z:" + p.substr(2); });
  }
  int64_t id(int l, int c, const char* p) const { return fake->paramID(l, c, p); }
};

// The cell at a place as JSON text, or an empty string if the view does not carry it.
std::string cellJSON(const DeckView& v, int l, int c) {
  for (const auto& cell : v.cells)
    if (cell.layer == l && cell.clip == c) return dumpJSON(toOJson(cell));
  return "";
}

TEST(Deck, LoadsCellsTitlesAndTheSelectedDeck) {
  Loaded d;
  // Version 0 and shape 0 stand for a reader that has seen nothing, so the view is full.
  auto v = d.deck.view(0, 0);
  EXPECT_TRUE(v.full);
  EXPECT_EQ(v.version, 1u);
  EXPECT_EQ(v.shape, 1u);
  EXPECT_EQ(v.deck, "Encore");
  // A layer without a name gets one from its number. Columns do the same, and a # in a column's
  // name is replaced by the number, so "Intro #" becomes "Intro 1".
  EXPECT_EQ(v.layers, (std::vector<std::string>{"Songs", "Layer 2"}));
  // Three named columns, but a layer of five clips makes five.
  EXPECT_EQ(v.columns, (std::vector<std::string>{"Intro 1", "Column 2", "Outro", "Column 4", "Column 5"}));
  ASSERT_EQ(v.cells.size(), 4u);  // the empty cell and the "Empty" one are left out
  auto a = v.cells[0];
  EXPECT_EQ(std::tie(a.layer, a.clip, a.kind, a.name, a.path, a.on),
            std::make_tuple(1, 1, std::string("f"), std::string("A"), std::string("Z:\\Media\\a.mov"), true));
  EXPECT_EQ(a.id, d.fake->clipID(1, 1));
  EXPECT_FALSE(a.thumb.empty());
  // A source has kind "s" and no path, while a clip from a file has kind "f", even when it is only
  // sound.
  EXPECT_EQ(std::tie(v.cells[1].clip, v.cells[1].kind, v.cells[1].name, v.cells[1].path),
            std::make_tuple(3, std::string("s"), std::string("Cam"), std::string("")));
  EXPECT_EQ(std::tie(v.cells[2].clip, v.cells[2].kind, v.cells[2].path),
            std::make_tuple(4, std::string("f"), std::string("Z:\\Media\\d.wav")));
  EXPECT_TRUE(d.deck.ready());

  // Slots cover the file clips only: of the four cells the camera is left out, so index 2 is the
  // clip on the second layer.
  auto [slots, layers] = d.deck.slots();
  EXPECT_EQ(layers, 2);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(std::tie(slots[2].layer, slots[2].clip, slots[2].name, slots[2].layerName),
            std::make_tuple(2, 1, std::string("B"), std::string("Layer 2")));
}

TEST(Deck, DeckNameNeedsASelectionUnlessThereIsOneDeck) {
  // Just enough of a message to decode: no layers, and names and flags wrapped in an object with
  // "value", as Resolume sends them.
  auto msg = [](Json decks) { return Json{{"layers", Json::array()}, {"decks", decks}}; };
  auto deck = [](const char* name, bool sel) {
    return Json{{"name", {{"value", name}}}, {"selected", {{"value", sel}}}};
  };
  Deck d;
  d.load(msg(Json::array({deck("A", false), deck("B", false)})), nullptr);
  // With two decks and none selected the name stays empty rather than being a guess.
  EXPECT_EQ(d.view(0, 0).deck, "");
  d.load(msg(Json::array({deck("Only", false)})), nullptr);
  EXPECT_EQ(d.view(0, 0).deck, "Only");
}

TEST(Deck, ViewsAreFullOrDeltaByVersionAndShape) {
  Loaded d;
  auto first = d.deck.view(0, 0);
  // A reader that is up to date gets a view without cells, and its JSON still has the empty list.
  auto idle = d.deck.view(first.version, first.shape);
  EXPECT_FALSE(idle.full);
  EXPECT_TRUE(idle.cells.empty());
  EXPECT_EQ(dumpJSON(toOJson(idle)).find("\"cells\":[]") != std::string::npos, true);
  // A reader from an older shape gets everything, whatever its version.
  auto stale = d.deck.view(first.version + 100, first.shape - 1);
  EXPECT_TRUE(stale.full);
  EXPECT_EQ(stale.cells.size(), first.cells.size());

  // A filled cell emptied: the delta carries it with an empty kind and nothing else.
  auto [ch, found] = d.deck.apply(d.id(1, 1, "connected"), "Empty");
  ASSERT_TRUE(found);
  EXPECT_TRUE(ch.emptied);
  // The change still names the clip that was there, so the caller can tell which one left.
  EXPECT_EQ(ch.id, d.fake->clipID(1, 1));
  auto delta = d.deck.view(first.version, first.shape);
  EXPECT_FALSE(delta.full);
  ASSERT_EQ(delta.cells.size(), 1u);
  // The load was version 1 and this change is version 2, the number the cell now carries.
  EXPECT_EQ(cellJSON(delta, 1, 1),
            R"({"l":1,"c":1,"id":)" + std::to_string(d.fake->clipID(1, 1)) + R"(,"k":"","v":2})");
}

TEST(Deck, ParameterValuesChangeCells) {
  Loaded d;
  int64_t conn2 = d.id(1, 2, "connected"), name2 = d.id(1, 2, "name");
  uint64_t v0 = d.deck.view(0, 0).version;

  // A name for an empty cell changes nothing but is found.
  auto [n0, f0] = d.deck.apply(name2, "Ghost");
  EXPECT_TRUE(f0);
  // The result tells which parameter it was (a name) and whether the cell holds a clip (it does
  // not).
  EXPECT_TRUE(n0.name);
  EXPECT_FALSE(n0.filled);
  EXPECT_EQ(d.deck.view(0, 0).version, v0);

  // A clip arrives in the empty cell: kind "s" until it is re-read, then its name.
  auto [c1, f1] = d.deck.apply(conn2, "Disconnected");
  EXPECT_TRUE(f1 && c1.filled && !c1.name);
  auto [c2, f2] = d.deck.apply(name2, "New clip");
  EXPECT_TRUE(f2 && c2.filled && c2.name);
  // Filling a cell raises the version but not the shape, so this is a delta and its first cell is
  // the changed one.
  auto cell = d.deck.view(v0, 1).cells.at(0);
  EXPECT_EQ(std::tie(cell.kind, cell.name, cell.path, cell.on),
            std::make_tuple(std::string("s"), std::string("New clip"), std::string(""), false));

  // On air follows the connected text, whatever follows "connected".
  struct Case {
    const char* value;
    bool on;
    bool changed;
  } cases[] = {{" CONNECTED & previewing", true, true}, {"Connected", true, false}, {"Previewing", false, true}};
  for (const auto& cs : cases) {
    // The cases run in order on one cell, and "changed" compares with the case before: off to on,
    // still on, on to off. Case and leading spaces do not matter. The false selects the connected
    // state; true would mean the name.
    auto [ch, found] = d.deck.applyAt(1, 2, false, cs.value);
    EXPECT_TRUE(found);
    EXPECT_EQ(ch.liveChanged, cs.changed) << cs.value;
    EXPECT_EQ(d.deck.view(0, 0).cells.at(1).on, cs.on) << cs.value;
  }
  EXPECT_FALSE(d.deck.apply(424242, "Connected").second);
  // Layer 1 has no ninth cell, and on the next line layer 0 fails because positions count from 1.
  EXPECT_FALSE(d.deck.applyAt(1, 9, false, "Connected").second);
  EXPECT_FALSE(d.deck.applyAt(0, 1, true, "x").second);
}

TEST(Deck, UpdateTouchAndRebind) {
  Loaded d;
  auto before = d.deck.view(0, 0);
  auto a = before.cells[0];
  // An empty token means "keep the one you have", so nothing differs and the version stays.
  d.deck.update(1, 1, a.name, a.path, a.kind, "");
  EXPECT_EQ(d.deck.view(0, 0).version, before.version);
  d.deck.update(1, 1, a.name, a.path, a.kind, "other-token");
  auto after = d.deck.view(before.version, before.shape);
  ASSERT_EQ(after.cells.size(), 1u);
  EXPECT_EQ(after.cells[0].thumb, "other-token");

  // A path that is not the cell's own leaves the cell alone, while an empty path touches it
  // whatever it holds.
  d.deck.touch(1, 1, "Z:\\Media\\elsewhere.mov");
  EXPECT_EQ(d.deck.view(0, 0).version, after.version);
  d.deck.touch(1, 1, "");
  auto touched = d.deck.view(after.version, after.shape).cells.at(0);
  // The new token is what tells a reader to fetch the picture again.
  EXPECT_NE(touched.thumb, "other-token");

  int64_t conn = d.id(1, 1, "connected"), name = d.id(1, 1, "name");
  // Returns the ids that were not known before and whether anything changed; the ids the cell
  // already has give neither.
  EXPECT_EQ(d.deck.rebind(1, 1, conn, name), (std::pair<std::vector<int64_t>, bool>{{}, false}));
  // The 0 is not reported as a new id; only the name's id is.
  EXPECT_EQ(d.deck.rebind(1, 1, 0, 777), (std::pair<std::vector<int64_t>, bool>{{777}, true}));
  EXPECT_EQ(d.deck.nameKey(1, 1, false), "/parameter/by-id/777");
  // The old name id no longer leads to the cell, so a late message for it is not applied.
  EXPECT_FALSE(d.deck.apply(name, "Old id").second);
  EXPECT_TRUE(d.deck.apply(777, "New id").first.filled);
  // There is no third layer, so nothing is bound.
  EXPECT_EQ(d.deck.rebind(3, 1, 1, 2), (std::pair<std::vector<int64_t>, bool>{{}, false}));
}

TEST(Deck, SubscriptionsFollowFilledCellsAndEmptyOnesOnSmallDecks) {
  Loaded d;
  // True asks for keys by position, false for keys by parameter id; both lists cover the same
  // parameters.
  auto byPos = d.deck.subscriptions(true);
  // Five cells of layer 1 and one of layer 2: every connected key, names of filled cells.
  EXPECT_EQ(byPos.size(), 6u + 4u);
  // The key by position ends in "connect", although the parameter's own path ends in "connected".
  EXPECT_EQ(byPos[0], "/composition/layers/1/clips/1/connect");
  EXPECT_EQ(byPos[1], "/composition/layers/1/clips/1/name");
  EXPECT_EQ(byPos[2], "/composition/layers/1/clips/2/connect");
  auto byId = d.deck.subscriptions(false);
  EXPECT_EQ(byId.size(), 10u);
  EXPECT_EQ(byId[0], byIDPath(d.id(1, 1, "connected")));

  // 9000 cells of which 10 hold a clip: only those are followed.
  Json layers = Json::array();
  int filled = 0;
  for (int l = 0; l < 90; ++l) {
    Json clips = Json::array();
    for (int c = 0; c < 100; ++c) {
      // The cells are numbered 0 to 8999, and 0, 900, 1800 up to 8100 are filled, ten in all.
      bool f = (l * 100 + c) % 900 == 0;
      filled += f;
      clips.push_back(Json{{"connected", {{"value", f ? "Disconnected" : "Empty"}}},
                           {"video", f ? Json{{"fileinfo", {{"path", "a.mov"}}}} : Json()}});
    }
    layers.push_back(Json{{"clips", clips}});
  }
  ASSERT_EQ(filled, 10);
  Deck big;
  big.load(Json{{"layers", layers}}, nullptr);
  // Ten filled cells with two keys each, the connected state and the name. Following the empty
  // ones too would take more than 9000.
  EXPECT_EQ(big.subscriptions(true).size(), 20u);
}

// Only a parameter directly beneath a clip has a place. Deeper paths, a layer that is not a
// number, columns and paths by id all give the default Place, whose ok is false.
TEST(Deck, PlaceOfCellParameters) {
  struct Case {
    const char* path;
    Place want;
  } cases[] = {
      {"/composition/layers/2/clips/5/connected", {2, 5, "connected", true}},
      {"/composition/layers/2/clips/5/name", {2, 5, "name", true}},
      {"/composition/layers/2/clips/5/video/opacity", {}},
      {"/composition/layers/x/clips/5/name", {}},
      {"/composition/layers/2/columns/5/name", {}},
      {"/parameter/by-id/12", {}},
  };
  for (const auto& c : cases) {
    auto p = placeOf(c.path);
    EXPECT_EQ(std::tie(p.layer, p.clip, p.rest, p.ok), std::tie(c.want.layer, c.want.clip, c.want.rest, c.want.ok))
        << c.path;
  }
}

TEST(Deck, CompositionShapesThatDoNotDecode) {
  const FakeResolume* fake = nullptr;
  EXPECT_TRUE(compositionDecodes(showMessage(fake)));
  // Columns and decks may be missing; an empty list of layers is enough.
  EXPECT_TRUE(compositionDecodes(Json{{"layers", Json::array()}}));
  // Each message has one value of the wrong type, such as a bare name where an object with "value"
  // belongs, a number as a path, or a list at the top.
  for (const char* bad : {R"({"layers": {}})", R"({"layers": [{"clips": [{"name": "A"}]}]})",
                          R"({"layers": [{"clips": [{"video": {"fileinfo": {"path": 3}}}]}]})",
                          R"({"layers": [{"clips": [{"id": true}]}]})", R"({"columns": [{"name": 5}]})",
                          R"({"layers": [{"clips": [{"thumbnail": {"last_update": 12}}]}]})", R"([])"})
    EXPECT_FALSE(compositionDecodes(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace cuebolt::resolume
