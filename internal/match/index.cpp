#include "match/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "match/names.h"
#include "match/unicode.h"

namespace cuebolt::match {

std::string Slot::Pos() const { return fmt::format("L{}\u00b7C{}", Layer, Clip); }

OJson toOJson(const Slot& s) {
  OJson j = OJson::object();
  j["layer"] = s.Layer;
  j["clip"] = s.Clip;
  putOmit(j, "clipId", s.ClipID);
  j["name"] = s.Name;
  j["path"] = s.Path;
  putOmit(j, "live", s.Live);
  if (!s.LayerName.empty()) j["layerName"] = s.LayerName;
  return j;
}

void fromJSON(const Json& j, Slot& s) {
  field(j, "layer", s.Layer);
  field(j, "clip", s.Clip);
  field(j, "clipId", s.ClipID);
  field(j, "name", s.Name);
  field(j, "path", s.Path);
  field(j, "live", s.Live);
  field(j, "layerName", s.LayerName);
}

OJson toOJson(const Group& g) {
  OJson j = OJson::object();
  j["key"] = g.Key;
  j["name"] = g.Name;
  j["path"] = g.Path;
  j["base"] = g.Base;
  j["prefixes"] = listOrNull(g.Prefixes);
  j["slots"] = listOrNull(g.Slots);
  putOmit(j, "score", g.Score);
  return j;
}

void fromJSON(const Json& j, Group& g) {
  field(j, "key", g.Key);
  field(j, "name", g.Name);
  field(j, "path", g.Path);
  field(j, "base", g.Base);
  field(j, "prefixes", g.Prefixes);
  field(j, "slots", g.Slots);
  field(j, "score", g.Score);
}

OJson toOJson(const Rule& r) {
  OJson j = OJson::object();
  j["key"] = r.Key;
  j["layer"] = r.Layer;
  j["clip"] = r.Clip;
  return j;
}

void fromJSON(const Json& j, Rule& r) {
  field(j, "key", r.Key);
  field(j, "layer", r.Layer);
  field(j, "clip", r.Clip);
}

std::string SlotName(const Slot& s) {
  std::string n = trimText(s.Name);
  return n.empty() ? Stem(BaseName(s.Path)) : n;
}

std::string SlotPrefix(const Slot& s) { return Split(Stem(SlotName(s))).first; }

bool Group::InSong(std::string_view song) const {
  if (song.empty()) return false;
  for (const auto& p : Prefixes)
    if (match::InSong(p, song)) return true;
  return FolderSong(Path) == song;
}

namespace {

std::string nameKey(std::string_view name) { return Fold(StripStamp(Stem(name))); }

bool slotBefore(const Slot& a, const Slot& b) {
  return a.Layer != b.Layer ? a.Layer < b.Layer : a.Clip < b.Clip;
}

template <class T>
void appendOnce(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

bool Rule::Matches(std::string_view fileName) const {
  std::string k = trimText(Key);
  if (k.empty() || Layer < 1 || Clip < 1) return false;
  std::string b = BaseName(fileName);
  if (LooksLikePrefix(k)) return PrefixOf(b) == NormPrefix(k);
  std::string fk = Fold(k);
  std::string stem = Stem(b);
  return fk == Fold(b) || fk == Fold(stem) || fk == Fold(StripStamp(stem));
}

std::shared_ptr<const Index> BuildIndex(const std::vector<Slot>& slots) {
  auto ix = std::make_shared<Index>();
  for (const Slot& s : slots) {
    if (trimText(s.Path).empty()) continue;
    std::string name = SlotName(s);
    std::string pathKey = PathKey(s.Path);
    std::string key = pathKey + "|" + Fold(name);
    auto [it, fresh] = ix->byKey_.try_emplace(key, ix->groups_.size());
    if (fresh) {
      Group g;
      g.Key = key;
      g.Name = name;
      g.Path = s.Path;
      g.Base = BaseName(s.Path);
      auto [prefix, rest] = Split(StripStamp(Stem(name)));
      if (!prefix.empty()) appendOnce(g.Prefixes, prefix);
      appendOnce(g.Rests, NormRest(rest));
      ix->byPath_[pathKey].push_back(ix->groups_.size());
      ix->groups_.push_back(std::move(g));
    }
    ix->groups_[it->second].Slots.push_back(s);
    ++ix->numSlots_;
  }
  for (size_t i = 0; i < ix->groups_.size(); ++i) {
    Group& g = ix->groups_[i];
    std::stable_sort(g.Slots.begin(), g.Slots.end(), slotBefore);
    ix->folderSongs_.push_back(FolderSong(g.Path));
    for (const auto& p : g.Prefixes) ix->byPrefix_[p].push_back(i);
    ix->byName_[nameKey(g.Name)].push_back(i);
    for (const auto& r : g.Rests)
      if (!r.empty()) appendOnce(ix->byRest_[r], i);
  }
  return ix;
}

std::optional<Slot> Index::SlotAt(int layer, int clip) const {
  for (const auto& g : groups_)
    for (const auto& s : g.Slots)
      if (s.Layer == layer && s.Clip == clip) return s;
  return std::nullopt;
}

std::map<std::string, int> Index::Conflicts() const {
  std::map<std::string, int> out;
  for (const auto& [prefix, list] : byPrefix_)
    if (list.size() > 1) out[prefix] = static_cast<int>(list.size());
  return out;
}

const Group* Lookup(const Index* ix, std::string_view key) {
  if (!ix) return nullptr;
  if (auto it = ix->byKey_.find(std::string(key)); it != ix->byKey_.end())
    return &ix->groups_[it->second];
  auto it = ix->byPath_.find(PathKey(key));
  if (it != ix->byPath_.end() && it->second.size() == 1) return &ix->groups_[it->second[0]];
  return nullptr;
}

std::vector<Slot> Result::Slots() const {
  if (Kind == "rule") return RuleSlots;
  std::vector<Slot> out;
  if (Kind == "match")
    for (const auto& g : Groups) out.insert(out.end(), g.Slots.begin(), g.Slots.end());
  return out;
}

// Resolution works on positions in the index's group list and copies groups only
// into the result.
struct Resolver {
  const Index& ix;

  std::vector<const Group*> groups(const Index::GroupList* list) const {
    std::vector<const Group*> out;
    if (list)
      for (size_t i : *list) out.push_back(&ix.groups_[i]);
    return out;
  }

  const std::string& folderSong(const Group* g) const {
    return ix.folderSongs_[static_cast<size_t>(g - ix.groups_.data())];
  }

  // Group::InSong with the folder songs worked out when the index was built.
  bool inSong(const Group* g, const std::string& song) const {
    if (song.empty()) return false;
    for (const auto& p : g->Prefixes)
      if (InSong(p, song)) return true;
    return folderSong(g) == song;
  }

  // A group belongs to some song: it has a number, or its file lies in a song folder.
  bool numbered(const Group* g) const { return !g->Prefixes.empty() || !folderSong(g).empty(); }

  template <class Map>
  std::vector<const Group*> under(const Map& m, const std::string& k) const {
    auto it = m.find(k);
    return groups(it == m.end() ? nullptr : &it->second);
  }

  std::vector<const Group*> narrowSong(std::vector<const Group*> gs,
                                       const std::string& song) const {
    if (song.empty() || gs.size() < 2) return gs;
    std::vector<const Group*> kept;
    for (auto* g : gs)
      if (inSong(g, song)) kept.push_back(g);
    return kept.empty() ? gs : kept;
  }

  static void copyInto(std::vector<Group>& out, const std::vector<const Group*>& gs) {
    for (auto* g : gs) out.push_back(*g);
  }

  Result resolve(const std::string& b, const std::string& song, Result r) const {
    std::string s = StripStamp(Stem(b));
    auto [prefix, rawRest] = Split(s);
    std::string rest = NormRest(rawRest);
    r.Prefix = prefix;

    // Same clip name.
    if (!s.empty()) {
      auto named = narrowSong(under(ix.byName_, Fold(s)), song);
      if (!named.empty()) {
        std::set<std::string> songs;
        for (auto* g : named)
          if (const auto& fs = folderSong(g); !fs.empty()) songs.insert(fs);
        if (songs.size() < 2) {
          r.Kind = "match";
          copyInto(r.Groups, named);
          r.Reason = "trùng tên clip trong Resolume";
        } else {
          r.Kind = "ambiguous";
          copyInto(r.Cands, named);
          for (auto& c : r.Cands) c.Score = 1;
          r.Reason = fmt::format("cùng tên file ở {} bài khác nhau", songs.size());
        }
        return r;
      }
    }

    // Candidates.
    std::vector<const Group*> cands;
    if (!prefix.empty()) {
      cands = narrowSong(under(ix.byPrefix_, prefix), song);
    } else if (!rest.empty()) {
      cands = under(ix.byRest_, rest);
      if (!song.empty() && !cands.empty()) {
        std::vector<const Group*> kept;
        for (auto* g : cands)
          if (inSong(g, song)) kept.push_back(g);
        if (kept.empty())
          for (auto* g : cands)
            if (!numbered(g)) kept.push_back(g);
        if (kept.empty()) {
          r.Kind = "none";
          r.Reason = "bài " + song + " không có clip tên này";
          return r;
        }
        cands = std::move(kept);
      }
    }

    if (cands.empty()) {
      r.Kind = "none";
      r.Reason = prefix.empty() ? "tên không có số đầu và không trùng clip nào"
                                : "không có clip số " + prefix;
      return r;
    }
    if (cands.size() == 1) {
      r.Kind = "match";
      copyInto(r.Groups, cands);
      r.Reason = prefix.empty() ? "trùng tên" : "trùng số " + prefix;
      return r;
    }

    // Several candidates: score them by how alike the rests are. Scoring and sorting
    // work on pointers; groups are copied into the result once.
    struct Scored {
      const Group* g;
      double score;
    };
    std::vector<Scored> scored;
    std::vector<const Group*> exact;
    for (auto* g : cands) {
      double best = 0;
      for (const auto& k : g->Rests) best = std::max(best, Similarity(rest, k));
      if (best == 1) exact.push_back(g);
      scored.push_back({g, best});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return slotBefore(a.g->Slots.front(), b.g->Slots.front());
    });

    if (exact.size() == 1) {
      r.Kind = "match";
      copyInto(r.Groups, exact);
      r.Reason = "trùng số " + prefix + " + tên";
      return r;
    }
    if (exact.size() >= 2) {
      std::string first = PathKey(exact.front()->Path);
      bool sameFile = std::all_of(exact.begin(), exact.end(),
                                  [&](const Group* g) { return PathKey(g->Path) == first; });
      if (sameFile) {
        r.Kind = "match";
        copyInto(r.Groups, exact);
        r.Reason = prefix.empty()
                       ? fmt::format("trùng tên ({} bản copy)", exact.size())
                       : fmt::format("trùng số {} + tên ({} bản copy)", prefix, exact.size());
        return r;
      }
    }
    if (exact.empty() && !rest.empty()) {
      double best = scored[0].score, second = scored[1].score;
      if (best >= 0.55 && best - second >= 0.2) {
        r.Kind = "match";
        r.Groups.push_back(ix.groups_[ix.byKey_.at(scored[0].g->Key)]);
        r.Reason = fmt::format("trùng số {}, tên gần nhất ({:.0f}%)", prefix, best * 100);
        return r;
      }
    }
    r.Kind = "ambiguous";
    r.Reason = prefix.empty() ? fmt::format("{} file khác nhau cùng tên", scored.size())
                              : fmt::format("{} file khác nhau cùng số {}", scored.size(), prefix);
    r.Cands.reserve(scored.size());
    for (const auto& c : scored) {
      r.Cands.push_back(*c.g);
      r.Cands.back().Score = c.score;
    }
    return r;
  }
};

Result Resolve(const Index* ix, std::string_view fileName, const std::vector<Rule>& rules) {
  Result r;
  std::string b = BaseName(fileName);
  for (const Rule& rule : rules) {
    if (!rule.Matches(b)) continue;
    std::optional<Slot> at = ix ? ix->SlotAt(rule.Layer, rule.Clip) : std::nullopt;
    if (!at) {
      at = Slot{};
      at->Layer = rule.Layer;
      at->Clip = rule.Clip;
    }
    r.RuleSlots.push_back(std::move(*at));
  }
  if (!r.RuleSlots.empty()) {
    r.Kind = "rule";
    r.Prefix = Split(StripStamp(Stem(b))).first;
    r.Reason = "theo quy tắc thủ công";
    return r;
  }
  if (!ix || ix->Groups().empty()) {
    r.Kind = "none";
    r.Prefix = Split(StripStamp(Stem(b))).first;
    r.Reason = "chưa có danh sách clip";
    return r;
  }
  return Resolver{*ix}.resolve(b, FolderSong(fileName), std::move(r));
}

std::optional<Result> Choose(const Index* ix, std::string_view choice) {
  Result r;
  if (startsWith(choice, "keys:")) {
    for (const auto& line : split(choice.substr(5), '\n'))
      if (const Group* g = Lookup(ix, line)) r.Groups.push_back(*g);
    if (r.Groups.empty()) return std::nullopt;
    r.Kind = "match";
    r.Reason = fmt::format("đã chọn tay {} clip", r.Groups.size());
    return r;
  }
  const Group* g = Lookup(ix, choice);
  if (!g) return std::nullopt;
  r.Kind = "match";
  r.Groups.push_back(*g);
  if (!g->Prefixes.empty()) r.Prefix = g->Prefixes.front();
  r.Reason = "đã chọn tay";
  return r;
}

}  // namespace cuebolt::match
