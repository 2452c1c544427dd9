#include "resolume/deck.h"

#include <gtest/gtest.h>

#include "fakes/fake_resolume.h"

namespace cuebolt::resolume {
namespace {

using fakes::FakeResolume;

// The composition message of a small show, as the fake's websocket sends it.
Json showMessage(const FakeResolume*& fakeOut) {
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

struct Loaded {
  Deck deck;
  const fakes::FakeResolume* fake = nullptr;
  Loaded() {
    deck.load(showMessage(fake), [](const std::string& p) { return "Z:" + p.substr(2); });
  }
  int64_t id(int l, int c, const char* p) const { return fake->paramID(l, c, p); }
};

std::string cellJSON(const DeckView& v, int l, int c) {
  for (const auto& cell : v.Cells)
    if (cell.Layer == l && cell.Clip == c) return dumpJSON(toOJson(cell));
  return "";
}

TEST(Deck, LoadsCellsTitlesAndTheSelectedDeck) {
  Loaded d;
  auto v = d.deck.View(0, 0);
  EXPECT_TRUE(v.Full);
  EXPECT_EQ(v.Version, 1u);
  EXPECT_EQ(v.Shape, 1u);
  EXPECT_EQ(v.Deck, "Encore");
  EXPECT_EQ(v.Layers, (std::vector<std::string>{"Songs", "Layer 2"}));
  // Three named columns, but a layer of five clips makes five.
  EXPECT_EQ(v.Columns, (std::vector<std::string>{"Intro 1", "Column 2", "Outro", "Column 4", "Column 5"}));
  ASSERT_EQ(v.Cells.size(), 4u);  // the empty cell and the "Empty" one are left out
  auto a = v.Cells[0];
  EXPECT_EQ(std::tie(a.Layer, a.Clip, a.Kind, a.Name, a.Path, a.On),
            std::make_tuple(1, 1, std::string("f"), std::string("A"), std::string("Z:\\Media\\a.mov"), true));
  EXPECT_EQ(a.ID, d.fake->clipID(1, 1));
  EXPECT_FALSE(a.Thumb.empty());
  EXPECT_EQ(std::tie(v.Cells[1].Clip, v.Cells[1].Kind, v.Cells[1].Name, v.Cells[1].Path),
            std::make_tuple(3, std::string("s"), std::string("Cam"), std::string("")));
  EXPECT_EQ(std::tie(v.Cells[2].Clip, v.Cells[2].Kind, v.Cells[2].Path),
            std::make_tuple(4, std::string("f"), std::string("Z:\\Media\\d.wav")));
  EXPECT_TRUE(d.deck.Ready());

  auto [slots, layers] = d.deck.Slots();
  EXPECT_EQ(layers, 2);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(std::tie(slots[2].Layer, slots[2].Clip, slots[2].Name, slots[2].LayerName),
            std::make_tuple(2, 1, std::string("B"), std::string("Layer 2")));
}

TEST(Deck, DeckNameNeedsASelectionUnlessThereIsOneDeck) {
  auto msg = [](Json decks) { return Json{{"layers", Json::array()}, {"decks", decks}}; };
  auto deck = [](const char* name, bool sel) {
    return Json{{"name", {{"value", name}}}, {"selected", {{"value", sel}}}};
  };
  Deck d;
  d.load(msg(Json::array({deck("A", false), deck("B", false)})), nullptr);
  EXPECT_EQ(d.View(0, 0).Deck, "");
  d.load(msg(Json::array({deck("Only", false)})), nullptr);
  EXPECT_EQ(d.View(0, 0).Deck, "Only");
}

TEST(Deck, ViewsAreFullOrDeltaByVersionAndShape) {
  Loaded d;
  auto first = d.deck.View(0, 0);
  auto idle = d.deck.View(first.Version, first.Shape);
  EXPECT_FALSE(idle.Full);
  EXPECT_TRUE(idle.Cells.empty());
  EXPECT_EQ(dumpJSON(toOJson(idle)).find("\"cells\":[]") != std::string::npos, true);
  // A reader from an older shape gets everything, whatever its version.
  auto stale = d.deck.View(first.Version + 100, first.Shape - 1);
  EXPECT_TRUE(stale.Full);
  EXPECT_EQ(stale.Cells.size(), first.Cells.size());

  // A filled cell emptied: the delta carries it with an empty kind and nothing else.
  auto [ch, found] = d.deck.apply(d.id(1, 1, "connected"), "Empty");
  ASSERT_TRUE(found);
  EXPECT_TRUE(ch.Emptied);
  EXPECT_EQ(ch.ID, d.fake->clipID(1, 1));
  auto delta = d.deck.View(first.Version, first.Shape);
  EXPECT_FALSE(delta.Full);
  ASSERT_EQ(delta.Cells.size(), 1u);
  EXPECT_EQ(cellJSON(delta, 1, 1),
            R"({"l":1,"c":1,"id":)" + std::to_string(d.fake->clipID(1, 1)) + R"(,"k":"","v":2})");
}

TEST(Deck, ParameterValuesChangeCells) {
  Loaded d;
  int64_t conn2 = d.id(1, 2, "connected"), name2 = d.id(1, 2, "name");
  uint64_t v0 = d.deck.View(0, 0).Version;

  // A name for an empty cell changes nothing but is found.
  auto [n0, f0] = d.deck.apply(name2, "Ghost");
  EXPECT_TRUE(f0);
  EXPECT_TRUE(n0.Name);
  EXPECT_FALSE(n0.Filled);
  EXPECT_EQ(d.deck.View(0, 0).Version, v0);

  // A clip arrives in the empty cell: kind "s" until it is re-read, then its name.
  auto [c1, f1] = d.deck.apply(conn2, "Disconnected");
  EXPECT_TRUE(f1 && c1.Filled && !c1.Name);
  auto [c2, f2] = d.deck.apply(name2, "New clip");
  EXPECT_TRUE(f2 && c2.Filled && c2.Name);
  auto cell = d.deck.View(v0, 1).Cells.at(0);
  EXPECT_EQ(std::tie(cell.Kind, cell.Name, cell.Path, cell.On),
            std::make_tuple(std::string("s"), std::string("New clip"), std::string(""), false));

  // On air follows the connected text, whatever follows "connected".
  struct Case {
    const char* value;
    bool on;
    bool changed;
  } cases[] = {{" CONNECTED & previewing", true, true}, {"Connected", true, false}, {"Previewing", false, true}};
  for (const auto& cs : cases) {
    auto [ch, found] = d.deck.applyAt(1, 2, false, cs.value);
    EXPECT_TRUE(found);
    EXPECT_EQ(ch.LiveChanged, cs.changed) << cs.value;
    EXPECT_EQ(d.deck.View(0, 0).Cells.at(1).On, cs.on) << cs.value;
  }
  EXPECT_FALSE(d.deck.apply(424242, "Connected").second);
  EXPECT_FALSE(d.deck.applyAt(1, 9, false, "Connected").second);
  EXPECT_FALSE(d.deck.applyAt(0, 1, true, "x").second);
}

TEST(Deck, UpdateTouchAndRebind) {
  Loaded d;
  auto before = d.deck.View(0, 0);
  auto a = before.Cells[0];
  d.deck.Update(1, 1, a.Name, a.Path, a.Kind, "");
  EXPECT_EQ(d.deck.View(0, 0).Version, before.Version);
  d.deck.Update(1, 1, a.Name, a.Path, a.Kind, "other-token");
  auto after = d.deck.View(before.Version, before.Shape);
  ASSERT_EQ(after.Cells.size(), 1u);
  EXPECT_EQ(after.Cells[0].Thumb, "other-token");

  d.deck.Touch(1, 1, "Z:\\Media\\elsewhere.mov");
  EXPECT_EQ(d.deck.View(0, 0).Version, after.Version);
  d.deck.Touch(1, 1, "");
  auto touched = d.deck.View(after.Version, after.Shape).Cells.at(0);
  EXPECT_NE(touched.Thumb, "other-token");

  int64_t conn = d.id(1, 1, "connected"), name = d.id(1, 1, "name");
  EXPECT_EQ(d.deck.Rebind(1, 1, conn, name), (std::pair<std::vector<int64_t>, bool>{{}, false}));
  EXPECT_EQ(d.deck.Rebind(1, 1, 0, 777), (std::pair<std::vector<int64_t>, bool>{{777}, true}));
  EXPECT_EQ(d.deck.nameKey(1, 1, false), "/parameter/by-id/777");
  EXPECT_FALSE(d.deck.apply(name, "Old id").second);
  EXPECT_TRUE(d.deck.apply(777, "New id").first.Filled);
  EXPECT_EQ(d.deck.Rebind(3, 1, 1, 2), (std::pair<std::vector<int64_t>, bool>{{}, false}));
}

TEST(Deck, SubscriptionsFollowFilledCellsAndEmptyOnesOnSmallDecks) {
  Loaded d;
  auto byPos = d.deck.subscriptions(true);
  // Five cells of layer 1 and one of layer 2: every connected key, names of filled cells.
  EXPECT_EQ(byPos.size(), 6u + 4u);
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
  EXPECT_EQ(big.subscriptions(true).size(), 20u);
}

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
  EXPECT_TRUE(compositionDecodes(Json{{"layers", Json::array()}}));
  for (const char* bad : {R"({"layers": {}})", R"({"layers": [{"clips": [{"name": "A"}]}]})",
                          R"({"layers": [{"clips": [{"video": {"fileinfo": {"path": 3}}}]}]})",
                          R"({"layers": [{"clips": [{"id": true}]}]})", R"({"columns": [{"name": 5}]})",
                          R"({"layers": [{"clips": [{"thumbnail": {"last_update": 12}}]}]})", R"([])"})
    EXPECT_FALSE(compositionDecodes(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace cuebolt::resolume
