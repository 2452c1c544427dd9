// Websocket messages from Resolume, one after the other into one live deck: the
// composition that loads the deck and the parameter messages that change its cells,
// read the way the deck watcher reads them; then the views pages and peers get.
#include "base/json.h"
#include "base/text.h"
#include "fuzz.h"
#include "resolume/deck.h"

using namespace cuebolt;
using namespace cuebolt::resolume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Deck deck;
  uint64_t seen = 0, shape = 0;
  for (const auto& text : fuzz::fields(fuzz::text(data, size), 6)) {
    Json m = Json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !compositionDecodes(m)) continue;
    if (memberOf(m, "layers").is_array()) {
      deck.load(m, [](const std::string& p) { return "/mnt" + p; });
      (void)deck.subscriptions(true);
      (void)deck.subscriptions(false);
      continue;
    }
    const Json& value = memberOf(m, "value");
    if (!value.is_string()) continue;
    std::string path = memberOf(m, "path").is_string() ? memberOf(m, "path").get<std::string>() : "";
    int64_t id = decimalOf(memberOf(m, "id"));
    const std::string byId = "/parameter/by-id/";
    if (id == 0 && startsWith(path, byId)) id = decimalOf(Json(path.substr(byId.size())));
    std::pair<Change, bool> res{Change{}, false};
    if (id != 0) res = deck.apply(id, value.get<std::string>());
    if (!res.second) {
      Place p = placeOf(path);
      if (!p.ok) continue;
      res = deck.applyAt(p.layer, p.clip, p.rest == "name", value.get<std::string>());
    }
    if (res.second && res.first.filled) {
      (void)deck.nameKey(res.first.layer, res.first.clip, true);
      (void)deck.nameID(res.first.layer, res.first.clip);
      deck.rebind(res.first.layer, res.first.clip, id, id + 1);
    }
    DeckView v = deck.view(seen, shape);
    (void)dumpJSON(toOJson(v));
    seen = v.version;
    shape = v.shape;
  }
  (void)deck.slots();
  (void)dumpJSON(toOJson(deck.view(0, 0)));
  return 0;
}
