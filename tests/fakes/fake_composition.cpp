/*
 * Keeps one JSON document of layers, clips, columns and decks, and reads or changes it by layer
 * and clip number or by parameter id. The constructor builds the document from a fixture and then
 * indexes it: index_ maps a parameter id to its JSON pointer and cell, and cellIds_ holds the ids
 * a cell has put there. Writes change the document in place and return the updates they caused.
 * One that changes a cell's structure has to be followed by reindexCell(), or lookups by id would
 * miss nodes or reach stale ones. Layer and clip numbers count from 1, and 0 marks a parameter
 * outside the cells.
 */
#include "fakes/fake_composition.h"

#include "base/text.h"

namespace cuebolt::fakes::detail {

namespace {

// Escapes a key for use as one JSON pointer segment: "a/b~c" becomes "a~1b~0c". Going character by
// character keeps the "~" of an added escape from being escaped again.
std::string esc(const std::string& key) {
  std::string out;
  for (char ch : key) {
    if (ch == '~')
      out += "~0";
    else if (ch == '/')
      out += "~1";
    else
      out.push_back(ch);
  }
  return out;
}

// From numbers that count from 1 to array indices: layer 2, clip 3 is "/layers/1/clips/2".
std::string cellPtr(int l, int c) {
  return "/layers/" + std::to_string(l - 1) + "/clips/" + std::to_string(c - 1);
}

// Both keys are needed: a plain {"value": 1920}, as in a video's width, is no parameter, so it is
// neither indexed nor changed by a merge.
bool isParam(const Json& j) { return j.is_object() && j.contains("valuetype") && j.contains("value"); }

std::string lastKey(const std::string& ptr) {
  auto p = ptr.rfind('/');
  return p == std::string::npos ? ptr : ptr.substr(p + 1);
}

// Takes either kind of slash: "C:\media\a.b.mov" gives "a.b". A dot in first place starts the name
// rather than an extension, so ".mov" stays whole.
std::string stemOf(const std::string& path) {
  std::string base = path;
  for (char& ch : base)
    if (ch == '\\') ch = '/';
  auto slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  return base;
}

// Strings end up as ParamChoice, and so does anything else that is neither boolean nor number,
// null included.
const char* vtypeOf(const Json& v) {
  if (v.is_boolean()) return "ParamBoolean";
  if (v.is_number()) return "ParamRange";
  return "ParamChoice";
}

// Follows a slash path through objects (and arrays by index); null when missing.
Json* walk(Json& root, const std::string& path) {
  Json* cur = &root;
  for (const auto& part : split(path, '/')) {
    // Leading and doubled slashes make no difference. Keys are compared as they stand, without the
    // "~" escapes of a JSON pointer.
    if (part.empty()) continue;
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t i = 0;
      try {
        // Throws when the part does not start with a number, which counts as missing, just like an
        // index past the end.
        i = std::stoul(part);
      } catch (...) {
        return nullptr;
      }
      if (i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Objects are merged key by key and anything else is replaced whole: {"a":{"x":1}} patched with
// {"a":{"y":2}} keeps both x and y, while {"a":5} drops x. A null in the patch is stored as null;
// it does not remove the key.
void deepMerge(Json& target, const Json& patch) {
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_object() && target.contains(it.key()) && target[it.key()].is_object())
      deepMerge(target[it.key()], *it);
    else
      target[it.key()] = *it;
  }
}

}  // namespace

Json Composition::p(const char* vtype, Json value) {
  return Json{{"id", newId()}, {"valuetype", vtype}, {"value", std::move(value)}};
}

Composition::Composition(const Json& fixture) {
  product_ = fixture.value("product", Json{{"name", "Arena"}, {"major", 7}, {"minor", 18}, {"micro", 2},
                                           {"revision", 31401}});
  // Effect name to an object of its default parameter values, which makeEffect() starts from.
  templates_ = fixture.value("effectTemplates", Json::object());
  doc_ = Json::object();
  doc_["name"] = p("ParamString", "Composition");
  doc_["layers"] = Json::array();
  doc_["columns"] = Json::array();
  doc_["decks"] = Json::array();
  if (fixture.contains("columns"))
    for (const auto& col : fixture["columns"])
      doc_["columns"].push_back(Json{{"id", newId()}, {"name", p("ParamString", col.is_string() ? col : Json(""))}});
  // Only a fixture without "decks" gets the selected default deck; an empty list leaves the
  // document with none.
  if (fixture.contains("decks")) {
    for (const auto& d : fixture["decks"])
      doc_["decks"].push_back(Json{{"id", newId()},
                                   {"name", p("ParamString", d.value("name", ""))},
                                   {"selected", p("ParamBoolean", d.value("selected", false))}});
  } else {
    doc_["decks"].push_back(
        Json{{"id", newId()}, {"name", p("ParamString", "Deck 1")}, {"selected", p("ParamBoolean", true)}});
  }
  if (fixture.contains("layers")) {
    for (const auto& lay : fixture["layers"]) {
      Json layer = Json{{"id", newId()}, {"name", p("ParamString", lay.value("name", ""))}, {"clips", Json::array()}};
      if (lay.contains("clips"))
        for (const auto& desc : lay["clips"]) layer["clips"].push_back(makeClip(desc));
      doc_["layers"].push_back(std::move(layer));
    }
  }
  // Two passes: this one records what lies outside the cells, as indexTree() leaves out "clips"
  // when it starts from the root, and the loop below then indexes each cell under its own numbers.
  indexTree(doc_, "", 0, 0, nullptr);
  for (int l = 1; l <= layerCount(); ++l)
    for (int c = 1; c <= static_cast<int>(doc_["layers"][l - 1]["clips"].size()); ++c) reindexCell(l, c);
}

Json Composition::message() const { return doc_; }

int Composition::layerCount() const { return static_cast<int>(doc_["layers"].size()); }

Json Composition::layer(int i) const {
  if (i < 1 || i > layerCount()) return nullptr;
  return doc_["layers"][i - 1];
}

// Points into doc_, so a change through cellMut() is a change to the document. The clip number is
// checked against its own layer's list, since layers may differ in length.
const Json* Composition::cell(int l, int c) const {
  if (l < 1 || l > layerCount()) return nullptr;
  const auto& clips = doc_["layers"][l - 1]["clips"];
  if (c < 1 || c > static_cast<int>(clips.size())) return nullptr;
  return &clips[c - 1];
}

Json* Composition::cellMut(int l, int c) { return const_cast<Json*>(cell(l, c)); }

// Video and audio are null rather than absent, and addEffect() turns down such a cell for either
// group.
Json Composition::emptyClip() {
  return Json{{"id", newId()},
              {"name", p("ParamString", "")},
              {"selected", p("ParamBoolean", false)},
              {"connected", p("ParamState", "Empty")},
              {"video", nullptr},
              {"audio", nullptr},
              {"thumbnail", Json{{"is_default", true}, {"last_update", "0"}, {"size", 0}}}};
}

Json Composition::makeEffect(const Json& desc, const std::string& group) {
  std::string name = desc.value("name", "");
  Json params = Json::object();
  // An effect without a template starts with no parameters and gets just those of its description.
  Json defaults = templates_.value(name, Json::object());
  for (auto it = defaults.begin(); it != defaults.end(); ++it) params[it.key()] = p(vtypeOf(*it), *it);
  // Described values come after the defaults and replace the whole parameter, type included: a
  // default of 0.5 is a ParamRange, but "Soft" given for the same key makes it a ParamChoice.
  if (desc.contains("params"))
    for (auto it = desc["params"].begin(); it != desc["params"].end(); ++it)
      params[it.key()] = p(vtypeOf(*it), *it);
  Json mixer = Json::object();
  mixer["Blend Mode"] = p("ParamChoice", "Alpha");
  if (group == "video") mixer["Opacity"] = p("ParamRange", 1.0);
  return Json{{"id", newId()},
              {"name", name},
              {"display_name", name},
              {"bypassed", p("ParamBoolean", desc.value("bypassed", false))},
              {"mixer", mixer},
              {"params", params}};
}

Json Composition::makeClip(const Json& desc) {
  // A fixture can leave a gap in a layer with null or {}, so the clips after it keep their
  // numbers.
  if (!desc.is_object() || desc.empty()) return emptyClip();
  std::string path = desc.value("path", "");
  std::string source = desc.value("source", "");
  bool audioOnly = desc.value("audioOnly", false);
  bool withAudio = audioOnly || desc.value("audio", false);
  bool exists = desc.value("exists", true);
  // A given name wins, then the file's name without folder and extension, then the source.
  std::string name = desc.value("name", path.empty() ? source : stemOf(path));

  Json clip = Json::object();
  clip["id"] = newId();
  clip["name"] = p("ParamString", name);
  clip["selected"] = p("ParamBoolean", desc.value("selected", false));
  Json conn = p("ParamState", desc.value("connected", "Disconnected"));
  conn["options"] = Json::array({"Empty", "Disconnected", "Previewing", "Connected", "Connected & previewing"});
  clip["connected"] = conn;
  clip["colorid"] = p("ParamChoice", "Default");
  clip["target"] = p("ParamChoice", "Own Layer");
  clip["triggerstyle"] = p("ParamChoice", "Toggle");
  clip["ignorecolumntrigger"] = p("ParamBoolean", false);
  clip["faderstart"] = p("ParamBoolean", false);
  clip["beatsnap"] = p("ParamChoice", "Global");
  clip["transporttype"] = p("ParamChoice", "Timeline");
  Json controls = Json::object();
  controls["playdirection"] = p("ParamChoice", ">");
  controls["playmode"] = p("ParamChoice", "Loop");
  controls["playmodeaway"] = p("ParamChoice", "Pause");
  controls["speed"] = p("ParamRange", 1.0);
  clip["transport"] = Json{{"position", p("ParamRange", 0.0)}, {"controls", controls}};
  clip["dashboard"] = Json{{"Link 1", p("ParamRange", 0.0)}, {"Link 2", p("ParamRange", 0.0)}};

  // Video and audio of a file clip each get a copy of this.
  Json fileinfo = Json{{"path", path}, {"exists", exists}, {"duration", "00:00:10.000"}};
  if (audioOnly) {
    clip["video"] = nullptr;
  } else {
    Json video = Json::object();
    video["width"] = Json{{"value", 1920}};
    video["height"] = Json{{"value", 1080}};
    if (!source.empty())
      video["sourceparams"] = Json{{"Device", p("ParamChoice", source)}};
    else
      video["fileinfo"] = fileinfo;
    video["mixer"] = Json{{"Blend Mode", p("ParamChoice", "Alpha")}};
    video["opacity"] = p("ParamRange", 1.0);
    video["resize"] = p("ParamChoice", "Fill");
    for (const char* k : {"r", "g", "b", "a"}) video[k] = p("ParamRange", 1.0);
    video["effects"] = Json::array();
    clip["video"] = video;
  }
  // A clip with a source has no audio part, even when the description asks for audio.
  if (withAudio && source.empty()) {
    clip["audio"] = Json{{"fileinfo", fileinfo},
                         {"volume", p("ParamRange", 0.0)},
                         {"pan", p("ParamRange", 0.0)},
                         {"effects", Json::array()}};
  } else {
    clip["audio"] = nullptr;
  }
  // The counter goes up with each clip made here, so a clip put in place of another shows a
  // different last_update.
  clip["thumbnail"] = Json{{"is_default", false}, {"size", 1234}, {"last_update", std::to_string(++thumbTick_)}};

  // Effects for a part the clip lacks are skipped, such as video effects on an audio-only clip.
  if (desc.contains("effects")) {
    for (const char* group : {"video", "audio"}) {
      if (!desc["effects"].contains(group) || !clip[group].is_object()) continue;
      for (const auto& e : desc["effects"][group]) clip[group]["effects"].push_back(makeEffect(e, group));
    }
  }
  if (desc.contains("params")) {
    for (auto it = desc["params"].begin(); it != desc["params"].end(); ++it) {
      // Keys are slash paths from the clip, such as "video/opacity". A parameter already there
      // keeps its id and type and changes only its value.
      Json* target = walk(clip, it.key());
      if (target && isParam(*target)) {
        (*target)["value"] = *it;
        continue;
      }
      // Made where missing: the parent must exist.
      auto slash = it.key().rfind('/');
      // A key without a slash goes into the clip itself. For "video/effects/0/params/Size" the
      // parent is the first effect's "params", which is why effects are added before this step.
      Json* parent = slash == std::string::npos ? &clip : walk(clip, it.key().substr(0, slash));
      if (!parent || !parent->is_object()) continue;
      (*parent)[slash == std::string::npos ? it.key() : it.key().substr(slash + 1)] = p(vtypeOf(*it), *it);
    }
  }
  // Merged last, so it can override anything built above, ids and whole parts included. Indexing
  // happens after makeClip() returns and sees the merged result.
  if (desc.contains("raw")) deepMerge(clip, desc["raw"]);
  return clip;
}

// Records each parameter below `node` under its pointer `ptr`, with l and c as its cell. With
// `ids` given, the recorded ids are also collected there, so that reindexCell() can take them out
// again.
void Composition::indexTree(const Json& node, const std::string& ptr, int l, int c, std::vector<int64_t>* ids) {
  if (node.is_object()) {
    // The walk stops at a recorded parameter, so its options are not searched. Without a
    // whole-number id it could not be looked up, so it is not recorded.
    if (isParam(node) && node.contains("id") && node["id"].is_number_integer()) {
      int64_t id = node["id"].get<int64_t>();
      index_[id] = Loc{ptr, l, c};
      if (ids) ids->push_back(id);
      return;
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Cells are indexed on their own, so a cell can be replaced alone.
      if (ptr.empty() && it.key() == "layers" && l == 0) {
        const auto& layers = *it;
        // A layer's own parameters, such as its name, belong to no cell and are recorded with 0,
        // 0.
        for (size_t i = 0; i < layers.size(); ++i)
          for (auto lt = layers[i].begin(); lt != layers[i].end(); ++lt)
            if (lt.key() != "clips") indexTree(*lt, "/layers/" + std::to_string(i) + "/" + esc(lt.key()), 0, 0, ids);
        continue;
      }
      indexTree(*it, ptr + "/" + esc(it.key()), l, c, ids);
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) indexTree(node[i], ptr + "/" + std::to_string(i), l, c, ids);
  }
}

// The old ids come from cellIds_ and not from the cell, which may already hold its new clip. They
// go first, so that an id used again by the new content stays indexed.
void Composition::reindexCell(int l, int c) {
  auto& ids = cellIds_[{l, c}];
  for (int64_t id : ids) index_.erase(id);
  ids.clear();
  if (const Json* cl = cell(l, c)) indexTree(*cl, cellPtr(l, c), l, c, &ids);
}

std::string Composition::paramPath(int l, int c, const std::string& rel) const {
  // Outside the cells `rel` is a full pointer with its leading slash, as in "/decks/0/name"; for a
  // cell it is relative and has none.
  if (l == 0) return "/composition" + rel;
  // The document's "connected" is called "connect" in paths: layer 1, clip 2 gives
  // "/composition/layers/1/clips/2/connect".
  std::string r = rel == "connected" ? "connect" : rel;
  return "/composition/layers/" + std::to_string(l) + "/clips/" + std::to_string(c) + "/" + r;
}

std::optional<Composition::Param> Composition::param(int64_t id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  const auto& loc = it->second;
  Param p;
  // at() throws when the pointer leads nowhere, so index_ must match the document by now.
  p.value = doc_.at(Json::json_pointer(loc.ptr))["value"];
  p.layer = loc.layer;
  p.clip = loc.clip;
  std::string rel = loc.ptr;
  // Cuts off the cell's pointer and the slash after it: "/layers/0/clips/1/video/opacity" leaves
  // "video/opacity".
  if (loc.layer) rel = rel.substr(cellPtr(loc.layer, loc.clip).size() + 1);
  p.path = paramPath(loc.layer, loc.clip, rel);
  // Only the clip's own state and name get a key; an effect's or a layer's name leaves it empty.
  if (loc.layer && (rel == "connected" || rel == "name")) p.key = rel == "connected" ? "connect" : "name";
  return p;
}

// 0 stands for no id: no such cell, nothing at the path, or a node without one. The cast is there
// because walk() takes a mutable node; nothing is changed.
int64_t Composition::paramID(int l, int c, const std::string& path) const {
  Json* cl = const_cast<Composition*>(this)->cellMut(l, c);
  if (!cl) return 0;
  Json* p = walk(*cl, path);
  if (!p || !p->is_object() || !p->contains("id")) return 0;
  return (*p)["id"].get<int64_t>();
}

// Any `which` but "name" means the connected state. `id` is written even when nothing is found,
// and is then 0.
std::optional<Composition::Param> Composition::cellParam(int l, int c, const std::string& which, int64_t* id) const {
  std::string key = which == "name" ? "name" : "connected";
  int64_t pid = paramID(l, c, key);
  if (id) *id = pid;
  if (!pid) return std::nullopt;
  return param(pid);
}

std::vector<Update> Composition::replaceCell(int l, int c, Json clip) {
  std::vector<Update> out;
  Json* cl = cellMut(l, c);
  if (!cl) return out;
  *cl = std::move(clip);
  // Has to come before the updates are built: param() finds the new clip's ids only through
  // index_.
  reindexCell(l, c);
  for (const char* which : {"connected", "name"}) {
    int64_t id = 0;
    if (auto p = cellParam(l, c, which, &id)) out.push_back(Update{id, p->path, p->value, l, c, p->key});
  }
  return out;
}

// `found` tells an unknown id from an ignored parameter, as both return no updates.
std::vector<Update> Composition::setById(int64_t id, const Json& value, bool& found) {
  std::vector<Update> out;
  auto it = index_.find(id);
  found = it != index_.end();
  if (!found) return out;
  if (ignored.count(lastKey(it->second.ptr))) return out;
  // Only the value is replaced; id and valuetype stay, and the new value's type is not checked
  // against them.
  doc_.at(Json::json_pointer(it->second.ptr))["value"] = value;
  auto p = param(id);
  out.push_back(Update{id, p->path, p->value, p->layer, p->clip, p->key});
  return out;
}

// Does not look at `ignored`, so it can set a parameter that setById() and putClip() leave alone.
std::vector<Update> Composition::setByPath(int l, int c, const std::string& path, const Json& value) {
  bool found = false;
  int64_t id = paramID(l, c, path);
  if (!id) return {};
  auto it = index_.find(id);
  // A node can have an id without being a parameter: "video/effects/0" leads to an effect, whose
  // id is not in index_.
  if (it == index_.end()) return {};
  doc_.at(Json::json_pointer(it->second.ptr))["value"] = value;
  auto p = param(id);
  (void)found;
  return {Update{id, p->path, p->value, l, c, p->key}};
}

// Changes values only and adds or removes no nodes, so the index stays valid without
// reindexCell(). A value is reported even when it equals the old one.
void Composition::mergeInto(Json& target, const Json& patch, const std::string& ptr, int l, int c,
                            std::vector<Update>& out) {
  if (!patch.is_object() || !target.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto t = target.find(it.key());
    if (t == target.end()) continue;  // Resolume ignores what it does not have
    std::string sub = ptr + "/" + esc(it.key());
    if (isParam(*t)) {
      // The patch must wrap the value, as in {"opacity": {"value": 0.5}}; a bare 0.5 is skipped.
      if (!it->is_object() || !it->contains("value") || ignored.count(it.key())) continue;
      (*t)["value"] = (*it)["value"];
      int64_t id = (*t)["id"].get<int64_t>();
      auto p = param(id);
      if (p) out.push_back(Update{id, p->path, p->value, l, c, p->key});
    } else if (t->is_object() && it->is_object()) {
      mergeInto(*t, *it, sub, l, c, out);
    } else if (t->is_array() && it->is_array()) {
      // Elements are matched by position, and those the target does not have are dropped.
      for (size_t i = 0; i < t->size() && i < it->size(); ++i)
        mergeInto((*t)[i], (*it)[i], sub + "/" + std::to_string(i), l, c, out);
    }
  }
}

std::vector<Update> Composition::putClip(int l, int c, const Json& body) {
  std::vector<Update> out;
  Json* cl = cellMut(l, c);
  if (!cl) return out;
  mergeInto(*cl, body, cellPtr(l, c), l, c, out);
  return out;
}

// Leaves at most the given cell selected and reports only cells that changed: going from layer 1,
// clip 1 to layer 2, clip 3 gives false for the first, then true for the second. Numbers that
// match no cell clear the selection.
std::vector<Update> Composition::select(int l, int c) {
  std::vector<Update> out;
  for (int li = 1; li <= layerCount(); ++li) {
    auto& clips = doc_["layers"][li - 1]["clips"];
    for (int ci = 1; ci <= static_cast<int>(clips.size()); ++ci) {
      Json& sel = clips[ci - 1]["selected"];
      if (!isParam(sel)) continue;
      bool want = li == l && ci == c;
      if (sel["value"] == want) continue;
      sel["value"] = want;
      int64_t id = sel["id"].get<int64_t>();
      out.push_back(Update{id, paramPath(li, ci, "selected"), want, li, ci, ""});
    }
  }
  return out;
}

// False when the cell does not exist or has no such part. The effect gets its template's default
// parameters.
bool Composition::addEffect(int l, int c, const std::string& group, const std::string& name) {
  Json* cl = cellMut(l, c);
  if (!cl || !cl->contains(group) || !(*cl)[group].is_object()) return false;
  Json& part = (*cl)[group];
  if (!part.contains("effects") || !part["effects"].is_array()) part["effects"] = Json::array();
  part["effects"].push_back(makeEffect(Json{{"name", name}}, group));
  // Brings the new effect's parameters into index_, without which setById() would not find them.
  reindexCell(l, c);
  return true;
}

}  // namespace cuebolt::fakes::detail
