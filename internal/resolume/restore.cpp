/*
 * Copies settings from an old clip object onto the clip that replaced it. restore first makes the
 * new clip's structure match, by transport type and missing effects, and then compares both clips
 * section by section into a list of ParamChange. applyChanges writes that list, by parameter id
 * where possible and otherwise as clip bodies. Effect changes refer to effects by position, so the
 * clip passed to applyChanges must be the one the changes were computed from. A last read counts
 * what did not stick.
 */
#include "resolume/restore.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "base/text.h"
#include "resolume/client.h"
#include "resolume/clip.h"

namespace cuebolt::resolume {

namespace {

// Each change may cost one request when written by id, so this also bounds the time a restore
// takes.
constexpr size_t kMaxChanges = 300;

const std::vector<std::string> kEffectGroups = {"video", "audio"};
const std::vector<std::string> kClipParams = {"colorid", "target", "triggerstyle", "ignorecolumntrigger", "faderstart",
                                              "beatsnap"};
const std::vector<std::string> kTransportParams = {"playdirection", "playmode", "playmodeaway", "speed",
                                                   "bpm",           "syncmode", "beatloop"};
const std::vector<std::string> kVideoParams = {"opacity", "resize", "r", "g", "b", "a"};

// Keys that never hold settings: identities, names, choices and file information.
const std::set<std::string> kSkip = {"id",        "name",        "view",        "options",     "fileinfo",
                                     "thumbnail", "description", "displayName", "display_name"};

std::string kindVN(const std::string& group) { return group == "audio" ? "âm thanh" : "hình"; }

// Returns a pointer into obj, valid only while obj is neither changed nor destroyed; null for a
// missing key or a non-object.
const Json* at(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool hasObject(const Json& obj, const std::string& key) {
  const Json* v = at(obj, key);
  return v && v->is_object();
}

// Puts want at path inside obj: an existing parameter object keeps its other keys.
void setNested(Json& obj, const std::vector<std::string>& path, const Json& want) {
  if (path.empty()) return;
  Json* cur = &obj;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // Missing or non-object steps become objects. Path {"video","opacity"} with 0.5 on an empty
    // obj gives {"video":{"opacity":{"value":0.5}}}.
    Json& next = (*cur)[path[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  Json& last = (*cur)[path.back()];
  if (last.is_object())
    last["value"] = want;
  else
    last = Json{{"value", want}};
}

// Differences between an old and a new section: the old value, written where the
// new clip has the same parameter with the same value type.
void compare(const std::string& label, const Json* oldObj, const Json* newObj, int eff, const std::string& kind,
             const std::vector<std::string>& prefix, std::vector<ParamChange>& out) {
  std::map<std::string, Leaf> oldLeaves, newLeaves;
  flatten(oldObj, prefix, oldLeaves);
  flatten(newObj, prefix, newLeaves);
  for (const auto& [key, o] : oldLeaves) {
    // The change takes id and path from the new clip and the value from the old one. Old opacity
    // 0.5 against new 1.0 yields a write of 0.5 to the new clip's id. Parameters that are missing
    // from the new clip, differ in type, have a null old value or are already equal yield nothing.
    auto n = newLeaves.find(key);
    if (n == newLeaves.end() || n->second.vtype != o.vtype || o.value.is_null() || sameValue(o.value, n->second.value))
      continue;
    out.push_back(ParamChange{label + ":" + key, n->second, o.value, eff, kind});
  }
}

// Wrapping a single parameter lets flatten see its key; passed bare, it would be stored under the
// prefix alone.
Json oneKey(const std::string& key, const Json& v) {
  Json o = Json::object();
  o[key] = v;
  return o;
}

}  // namespace

void logLine(const ReplaceOptions& opt, const std::string& line) {
  if (opt.logFunc) opt.logFunc(line);
}

void flatten(const Json* obj, const std::vector<std::string>& prefix, std::map<std::string, Leaf>& out) {
  if (!obj || !obj->is_object()) return;
  // A parameter ends the descent, so its own keys are not taken for further settings. Nested under
  // "video", "opacity" is stored as "video/opacity".
  if (isLeaf(obj)) {
    const Json& vt = (*obj)["valuetype"];
    out[join(prefix, "/")] = Leaf{prefix, numID(obj->value("id", Json())), vt.is_string() ? vt.get<std::string>() : "",
                                  (*obj)["value"]};
    return;
  }
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    // Arrays are passed over, so effect lists do not show up in a flattened clip; effects are
    // compared separately, one by one.
    if (kSkip.count(it.key()) || !it->is_object()) continue;
    auto p = prefix;
    p.push_back(it.key());
    flatten(&*it, p, out);
  }
}

bool sameValue(const Json& a, const Json& b) {
  // The tolerance absorbs rounding from the trip through JSON: 0.5 and 0.5000001 are equal, and so
  // are 1 and 1.0.
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) < 1e-6;
  return a == b;
}

std::vector<Json> effectsOf(const Json& clip, const std::string& group) {
  std::vector<Json> out;
  const Json* part = at(clip, group);
  if (!part || !part->is_object()) return out;
  const Json* list = at(*part, "effects");
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_object()) out.push_back(e);
  return out;
}

std::string effectName(const Json& effect) {
  std::string n = strField(&effect, "name");
  return n.empty() ? strField(&effect, "displayName") : n;
}

// Tries each change by its parameter id first and collects the rest in kept. Those go out as one
// nested body for clip-level parameters plus one whole effects list per group. Returns how many
// changes were in requests that went through; a failed body is logged and counts for nothing.
int applyChanges(Client& c, const Context& ctx, int layer, int clip, const Json& current,
                 const std::vector<ParamChange>& changes, const ReplaceOptions& opt) {
  int count = 0;
  bool byID = true;
  std::vector<const ParamChange*> kept, doneByID;
  for (const auto& ch : changes) {
    // Id 0 means there is no id to write to, so the change goes straight to the clip bodies.
    if (!byID || ch.cur.id == 0) {
      kept.push_back(&ch);
      continue;
    }
    try {
      c.putParam(ctx, ch.cur.id, ch.want);
      count++;
      doneByID.push_back(&ch);
    } catch (...) {
      kept.push_back(&ch);
      // These statuses are taken to mean that writing by id does not work at all, so the remaining
      // changes skip it. If the third of ten changes gets a 404, it and the seven after it go into
      // kept. Other failures affect only their own change.
      if (isStatus(std::current_exception(), {400, 404, 405, 501})) byID = false;
    }
  }
  if (kept.empty()) return count;

  Json nested = Json::object();
  int merged = 0;
  for (const ParamChange* ch : kept) {
    // Effect parameters have paths relative to their effect and would land in the wrong place in
    // this body.
    if (ch->eff >= 0) continue;
    setNested(nested, ch->cur.path, ch->want);
    merged++;
  }
  if (!nested.empty()) {
    try {
      c.putClip(ctx, layer, clip, nested);
      // The body succeeds or fails as one, so all its changes are counted together.
      count += merged;
    } catch (const std::exception& e) {
      logLine(opt, fmt::format("L{} C{}: không khôi phục được thông số: {}", layer, clip, errorText(e)));
    }
  }

  for (const auto& group : kEffectGroups) {
    // An effect change without a kind belongs to the video group.
    auto inGroup = [&](const ParamChange* ch) { return ch->eff >= 0 && (ch->kind == group || (group == "video" && ch->kind.empty())); };
    std::vector<const ParamChange*> sel;
    for (const ParamChange* ch : kept)
      if (inGroup(ch)) sel.push_back(ch);
    if (sel.empty()) continue;
    std::vector<Json> copies = effectsOf(current, group);
    for (auto& e : copies) e.erase("id");
    // The list is written whole, from the clip as it was read before the writes by
    // id: those writes go into it too, or it would put their old values back.
    for (const ParamChange* ch : doneByID)
      if (inGroup(ch) && ch->eff < static_cast<int>(copies.size())) setNested(copies[ch->eff], ch->cur.path, ch->want);
    for (const ParamChange* ch : sel)
      if (ch->eff < static_cast<int>(copies.size())) setNested(copies[ch->eff], ch->cur.path, ch->want);
    Json body = Json::object();
    body[group] = Json{{"effects", copies}};
    try {
      c.putClip(ctx, layer, clip, body);
      // Only the changes from kept are added; those in doneByID were already counted when written
      // by id.
      count += static_cast<int>(sel.size());
    } catch (const std::exception& e) {
      logLine(opt,
              fmt::format("L{} C{}: không khôi phục được effect {}: {}", layer, clip, kindVN(group), errorText(e)));
    }
  }
  return count;
}

// newClip is taken by value because reread replaces it along the way; the caller's object stays as
// it was.
std::pair<int, std::vector<std::string>> restore(Client& c, const Context& ctx, int layer, int clip,
                                                 const Json& oldClip, Json newClip, const ReplaceOptions& opt) {
  std::vector<std::string> warnings;
  auto reread = [&] {
    try {
      newClip = c.readClip(ctx, layer, clip);
    } catch (...) {
      // The older object stays in use.
    }
  };

  // 1. The transport type first: it decides which transport controls exist.
  int first = 0;
  // nt points into newClip and must not be used after reread(), which assigns a new object there.
  const Json* ot = child(oldClip, {"transporttype"});
  const Json* nt = child(newClip, {"transporttype"});
  if (ot && nt && !sameValue(ot->value("value", Json()), nt->value("value", Json()))) {
    const Json& vt = nt->value("valuetype", Json());
    ParamChange ch{"transporttype",
              Leaf{{"transporttype"}, numID(nt->value("id", Json())), vt.is_string() ? vt.get<std::string>() : "",
                   nt->value("value", Json())},
              ot->value("value", Json()), -1, ""};
    if (applyChanges(c, ctx, layer, clip, newClip, {ch}, opt) > 0) {
      first = 1;
      // The controls read so far belong to the former transport type; the comparison below needs
      // the present ones with their ids.
      reread();
    }
  }

  // 2. Effects the new clip lacks are added again by name.
  bool added = false;
  for (const auto& group : kEffectGroups) {
    // Counts by name, so duplicates are matched one for one. If the old clip has "Blur" twice and
    // the new one once, the first uses up the count and the second is added.
    std::map<std::string, int> left;
    for (const auto& e : effectsOf(newClip, group)) left[effectName(e)]++;
    for (const auto& e : effectsOf(oldClip, group)) {
      std::string name = effectName(e);
      // Effects are added by name, so one without a name cannot be brought back.
      if (name.empty()) continue;
      if (left[name] > 0) {
        left[name]--;
        continue;
      }
      try {
        c.addEffect(ctx, layer, clip, group, name);
        logLine(opt, fmt::format("L{} C{}: thêm lại effect {} {}", layer, clip, kindVN(group), name));
        added = true;
      } catch (...) {
        warnings.push_back(fmt::format("không thêm lại được effect {} {}", kindVN(group), cuebolt::quote(name)));
      }
    }
  }
  // Added effects must be in newClip before the comparison, or their parameters would find no
  // counterpart.
  if (added) reread();

  // 3. The differences, section by section.
  std::vector<ParamChange> changes;
  for (const auto& k : kClipParams) {
    const Json* o = at(oldClip, k);
    const Json* n = at(newClip, k);
    // Both sides must be a single parameter; a key that holds a section is not descended into
    // here.
    if (!isLeaf(o) || !isLeaf(n)) continue;
    Json oo = oneKey(k, *o), nn = oneKey(k, *n);
    compare("clip", &oo, &nn, -1, "video", {}, changes);
  }
  for (const auto& k : kTransportParams) {
    const Json* o = child(oldClip, {"transport", "controls"});
    const Json* n = child(newClip, {"transport", "controls"});
    // The key is checked on both sides before the reads by [] below, which rely on it being there.
    if (!o || !n || !hasObject(*o, k) || !hasObject(*n, k)) continue;
    Json oo = oneKey(k, (*o)[k]), nn = oneKey(k, (*n)[k]);
    compare("transport", &oo, &nn, -1, "video", {"transport", "controls"}, changes);
  }
  for (const auto& k : kVideoParams) {
    const Json* o = child(oldClip, {"video"});
    const Json* n = child(newClip, {"video"});
    if (!o || !n || !hasObject(*o, k) || !hasObject(*n, k)) continue;
    Json oo = oneKey(k, (*o)[k]), nn = oneKey(k, (*n)[k]);
    compare("video", &oo, &nn, -1, "video", {"video"}, changes);
  }
  compare("video", child(oldClip, {"video", "mixer"}), child(newClip, {"video", "mixer"}), -1, "video", {"video", "mixer"},
          changes);
  for (const char* k : {"volume", "pan"}) {
    const Json* o = child(oldClip, {"audio"});
    const Json* n = child(newClip, {"audio"});
    if (!o || !n || !hasObject(*o, k) || !hasObject(*n, k)) continue;
    Json oo = oneKey(k, (*o)[k]), nn = oneKey(k, (*n)[k]);
    // The kind "video" has no effect here: applyChanges looks at it only for changes with an
    // effect index.
    compare("audio", &oo, &nn, -1, "video", {"audio"}, changes);
  }
  compare("dashboard", child(oldClip, {"dashboard"}), child(newClip, {"dashboard"}), -1, "video", {"dashboard"}, changes);
  for (const auto& group : kEffectGroups) {
    auto olds = effectsOf(oldClip, group);
    auto news = effectsOf(newClip, group);
    // Marks new effects that already have a partner, so two old effects of one name pair with two
    // different new ones, in list order.
    std::vector<bool> taken(news.size(), false);
    for (const auto& oe : olds) {
      std::string name = effectName(oe);
      int m = -1;
      for (size_t i = 0; i < news.size(); ++i)
        if (!taken[i] && effectName(news[i]) == name) {
          m = static_cast<int>(i);
          break;
        }
      // An effect that could not be added again has no counterpart, and its settings are left out.
      if (m < 0) continue;
      taken[m] = true;
      const Json& ne = news[m];
      for (const char* k : {"bypassed", "mixer", "params", "effect"}) {
        if (!hasObject(oe, k) || !hasObject(ne, k)) continue;
        // A bare parameter such as a leaf "bypassed" is wrapped to keep its key, while a section
        // gets the key as prefix. Either way the path starts at the effect itself, which is where
        // applyChanges writes it.
        if (isLeaf(&oe[k])) {
          Json oo = oneKey(k, oe[k]), nn = oneKey(k, ne[k]);
          compare("effect " + name, &oo, &nn, m, group, {}, changes);
        } else {
          compare("effect " + name, &oe[k], &ne[k], m, group, {k}, changes);
        }
      }
    }
  }

  // 4. A bounded number of writes.
  if (changes.size() > kMaxChanges) {
    warnings.push_back(fmt::format("quá nhiều thông số khác ({}) — chỉ khôi phục {}", changes.size(), kMaxChanges));
    // Cuts from the end. Effects are compared last, so they are dropped first: of 320 changes, the
    // last 20 go.
    changes.resize(kMaxChanges);
  }
  // first still counts a transport type that was already written.
  if (changes.empty()) return {first, warnings};

  int n = applyChanges(c, ctx, layer, clip, newClip, changes, opt);

  // 7. What Resolume did not take is reported once; effect parameters are not checked.
  try {
    Json fresh = c.readClip(ctx, layer, clip);
    std::map<std::string, Leaf> now;
    flatten(&fresh, {}, now);
    int missed = 0;
    for (const auto& ch : changes) {
      if (ch.eff >= 0 || ch.label == "name") continue;
      auto it = now.find(join(ch.cur.path, "/"));
      // A parameter absent from the fresh read is not counted as missed; only one that is present
      // with another value is.
      if (it != now.end() && !sameValue(it->second.value, ch.want)) missed++;
    }
    if (missed > 0) warnings.push_back(fmt::format("{} thông số chưa khôi phục được — kiểm tra lại clip", missed));
  } catch (...) {
    // No check without a fresh read.
  }
  return {n + first, warnings};
}

}  // namespace cuebolt::resolume
