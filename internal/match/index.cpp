/*
 * Groups the cells of a composition by file and clip name, and resolves a file name to the cells
 * that should take it. buildIndex makes one Group per distinct key and then fills lookup tables
 * that hold positions in the group list; patchIndex brings an index up to date by remaking just
 * the groups that changed cells touch. resolve tries the manual rules first and then hands over to
 * Resolver, which asks the name table, then the number or rest table, and scores whatever is still
 * undecided. Positions tie everything together, so the group list, its parallel vectors and the
 * tables have to change as one. Results copy the groups they match but read candidates in place,
 * which is why they hold the index.
 */
#include "match/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "match/names.h"
#include "match/unicode.h"

namespace cuebolt::match {

// Layer 2, clip 5 gives "L2·C5".
std::string Slot::pos() const { return fmt::format("L{}\u00b7C{}", layer, clip); }

// A name of nothing but blanks counts as empty and falls back to the file's stem.
std::string slotName(const Slot& s) {
  std::string n = trimText(s.name);
  return n.empty() ? stem(baseName(s.path)) : n;
}

std::string slotPrefix(const Slot& s) { return split(stem(slotName(s))).first; }

// An empty song has to be refused first: a group whose path gives no folder song would otherwise
// compare equal to it and seem to belong.
bool Group::inSong(std::string_view song) const {
  if (song.empty()) return false;
  for (const auto& p : prefixes)
    if (match::inSong(p, song)) return true;
  return folderSong(path) == song;
}

namespace {

// Resolver looks up the name table with the same stem, stamp and fold steps, in the same order; a
// change here without one there makes equal names miss each other.
std::string nameKey(std::string_view name) { return fold(stripStamp(stem(name))); }

// Layer decides before clip: layer 1, clip 9 comes before layer 2, clip 1.
bool slotBefore(const Slot& a, const Slot& b) {
  return a.layer != b.layer ? a.layer < b.layer : a.clip < b.clip;
}

template <class T>
void appendOnce(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

// A rule with a blank key or a cell below 1 matches nothing. A key that looks like a number prefix
// is compared with the file's prefix alone, so the rest of the name plays no part; any other key
// must equal the whole folded name, with or without extension, or without extension and stamp.
bool Rule::matches(std::string_view fileName) const {
  std::string k = trimText(key);
  if (k.empty() || layer < 1 || clip < 1) return false;
  std::string b = baseName(fileName);
  if (looksLikePrefix(k)) return prefixOf(b) == normPrefix(k);
  std::string fk = fold(k);
  // The local variable hides the function of the same name from here on, hence the qualified call.
  std::string stem = match::stem(b);
  return fk == fold(b) || fk == fold(stem) || fk == fold(stripStamp(stem));
}

namespace {

// Works out everything the index needs from one cell. A blank path returns at once with indexed
// false, and both the build and the patch skip such a cell.
KeyCache::Keys keysOf(const std::string& path, const std::string& clipName) {
  KeyCache::Keys k;
  if (trimText(path).empty()) return k;
  Slot s;
  s.path = path;
  s.name = clipName;
  k.indexed = true;
  k.name = slotName(s);
  k.pathKey = pathKey(path);
  // The folded clip name is part of the key, so one file under two clip names makes two groups,
  // while names that differ only in what fold evens out share one.
  k.key = k.pathKey + "|" + fold(k.name);
  k.base = baseName(path);
  auto [prefix, rest] = split(stripStamp(stem(k.name)));
  k.prefix = std::move(prefix);
  k.rest = normRest(rest);
  k.nameKey = nameKey(k.name);
  k.folderSong = folderSong(path);
  return k;
}

}  // namespace

// The keys of the last build become the fallback and the current map starts afresh. It is assigned
// a new Map because a moved-from one has no specified content.
void KeyCache::begin() {
  last_ = std::move(now_);
  now_ = Map();
  now_.reserve(last_.size());
}

// The length keeps pairs apart: path "a" with name "bc" gives "1:abc", path "ab" with name "c"
// gives "2:abc".
const KeyCache::Keys& KeyCache::get(const std::string& path, const std::string& name) {
  std::string text = std::to_string(path.size()) + ":" + path + name;
  if (auto it = now_.find(text); it != now_.end()) return it->second;
  // The map node itself moves over, so the keys are neither copied nor worked out again, and what
  // is left in last_ at the end is what this build did not use.
  if (auto it = last_.find(text); it != last_.end()) return now_.insert(last_.extract(it)).position->second;
  return now_.emplace(std::move(text), keysOf(path, name)).first->second;
}

// Works in two passes: the first sorts cells into groups, the second fills the tables that need
// the finished list. Without a cache a local one serves, which still saves work for repeated pairs
// within the build.
std::shared_ptr<const Index> buildIndex(const std::vector<Slot>& slots, KeyCache* cache) {
  auto ix = std::make_shared<Index>();
  KeyCache own;
  KeyCache& keys = cache ? *cache : own;
  keys.begin();
  // These pointers stay good while the cache grows, since an unordered_map does not move its
  // elements on a rehash.
  std::vector<const KeyCache::Keys*> first;  // the keys of each group's first cell
  // Most cells of a show hold a file of their own: room for a key per cell saves
  // regrowing the tables while they fill.
  ix->byKey_.reserve(slots.size());
  ix->byPath_.reserve(slots.size());
  for (const Slot& s : slots) {
    const KeyCache::Keys& k = keys.get(s.path, s.name);
    if (!k.indexed) continue;
    // The current group count is the position the new group is about to get, so the entry is right
    // as soon as the push_back below is done.
    auto [it, fresh] = ix->byKey_.try_emplace(k.key, ix->groups_.size());
    if (fresh) {
      Group g;
      g.key = k.key;
      g.name = k.name;
      g.path = s.path;
      g.base = k.base;
      if (!k.prefix.empty()) g.prefixes.push_back(k.prefix);
      g.rests.push_back(k.rest);
      ix->byPath_[k.pathKey].push_back(ix->groups_.size());
      ix->groups_.push_back(std::move(g));
      first.push_back(&k);
    }
    // Later cells with the same key add only themselves; name, path and base stay those of the
    // first cell.
    ix->groups_[it->second].slots.push_back(s);
    ++ix->numSlots_;
  }
  ix->byName_.reserve(ix->groups_.size());
  ix->byRest_.reserve(ix->groups_.size());
  ix->folderSongs_.reserve(ix->groups_.size());
  ix->pathKeys_.reserve(ix->groups_.size());
  ix->nameKeys_.reserve(ix->groups_.size());
  for (size_t i = 0; i < ix->groups_.size(); ++i) {
    Group& g = ix->groups_[i];
    const KeyCache::Keys& k = *first[i];
    // Cells arrive in the caller's order. Sorting makes slots.front() the lowest cell, which
    // Resolver uses to break ties between equal scores.
    std::stable_sort(g.slots.begin(), g.slots.end(), slotBefore);
    ix->folderSongs_.push_back(k.folderSong);
    ix->pathKeys_.push_back(k.pathKey);
    ix->nameKeys_.push_back(k.nameKey);
    for (const auto& p : g.prefixes) ix->byPrefix_[p].push_back(i);
    ix->byName_[k.nameKey].push_back(i);
    // Blank rests stay out of the table, or files with nothing after their number would all be
    // found under one empty key.
    for (const auto& r : g.rests)
      if (!r.empty()) appendOnce(ix->byRest_[r], i);
  }
  keys.finish();
  return ix;
}

// Patching an index: the groups that hold a changed cell, before or after the
// change, are made again from the cells; the others keep theirs. Group positions
// follow each group's first cell, as in a build; the lookup tables are renumbered
// only when positions moved.
struct Patcher {
  Index& ix;

  // Packs the layer into the high half and the clip into the low half: layer 2, clip 3 gives 2 *
  // 2^32 + 3 = 8589934595. The casts to 32 bits keep a negative clip from spilling its sign into
  // the layer.
  static uint64_t cellOf(int layer, int clip) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(layer)) << 32) | static_cast<uint32_t>(clip);
  }

  // A key whose last position goes is erased with it, so the tables hold no empty lists, as after
  // a build.
  static void drop(std::unordered_map<std::string, Index::GroupList>& m, const std::string& k, size_t pos) {
    auto it = m.find(k);
    if (it == m.end()) return;
    std::erase(it->second, pos);
    if (it->second.empty()) m.erase(it);
  }

  // Inserts in ascending position and skips one already there, which is the order a build produces
  // by walking the groups from 0.
  static void add(std::unordered_map<std::string, Index::GroupList>& m, const std::string& k, size_t pos) {
    auto& list = m[k];
    auto at = std::lower_bound(list.begin(), list.end(), pos);
    if (at == list.end() || *at != pos) list.insert(at, pos);
  }

  // Reads the group's present keys to find its entries, so it must run before the group or its
  // parallel keys are overwritten or moved.
  void unlist(size_t p) {
    const Group& g = ix.groups_[p];
    ix.byKey_.erase(g.key);
    drop(ix.byPath_, ix.pathKeys_[p], p);
    for (const auto& x : g.prefixes) drop(ix.byPrefix_, x, p);
    drop(ix.byName_, ix.nameKeys_[p], p);
    for (const auto& r : g.rests)
      if (!r.empty()) drop(ix.byRest_, r, p);
  }

  // The counterpart of unlist: enters the group under its new keys, and needs groups_, pathKeys_
  // and nameKeys_ at p to be filled already.
  void list(size_t p) {
    const Group& g = ix.groups_[p];
    ix.byKey_[g.key] = p;
    add(ix.byPath_, ix.pathKeys_[p], p);
    for (const auto& x : g.prefixes) add(ix.byPrefix_, x, p);
    add(ix.byName_, ix.nameKeys_[p], p);
    for (const auto& r : g.rests)
      if (!r.empty()) add(ix.byRest_, r, p);
  }

  // Each position left in the lists must be an old one with a target in `to`; groups that went
  // away or are made again have to be unlisted before.
  static void renumber(std::unordered_map<std::string, Index::GroupList>& m, const std::vector<size_t>& to) {
    for (auto& [k, list] : m)
      for (auto& p : list) p = to[p];
  }

  // Plans first and writes later: both refusals come before the first unlist, so the index is
  // untouched when false is returned. After that, the outdated groups leave the tables, are made
  // again from their cells, and are entered anew.
  bool run(const std::vector<Slot>& slots, const std::vector<std::pair<int, int>>& changedCells) {
    std::vector<uint64_t> changed;
    for (auto [l, c] : changedCells) changed.push_back(cellOf(l, c));
    std::sort(changed.begin(), changed.end());
    auto isChanged = [&](uint64_t cell) { return std::binary_search(changed.begin(), changed.end(), cell); };

    const size_t n = ix.groups_.size();
    std::unordered_map<uint64_t, size_t> groupOf;  // unchanged cell -> its group
    groupOf.reserve(static_cast<size_t>(ix.numSlots_));
    // Marks the old groups that lose, gain or alter a cell and so must be made again.
    std::vector<char> touched(n, 0);
    for (size_t p = 0; p < n; ++p)
      for (const Slot& s : ix.groups_[p].slots) {
        uint64_t cell = cellOf(s.layer, s.clip);
        if (isChanged(cell)) {
          touched[p] = 1;
          continue;
        }
        // Two unchanged entries for the same layer and clip cannot be told apart by cell number,
        // so the patch gives up.
        if (!groupOf.emplace(cell, p).second) return false;
      }

    // The changed cells: their keys, and the group each goes to (an old position,
    // else n + a new number).
    std::unordered_map<size_t, KeyCache::Keys> keysAt;  // position in slots -> keys
    // Ids below n are old positions, ids from n up are groups the index did not have. With n = 5
    // the first new key gets 5, the second 6, and a second cell with the first key gets 5 again.
    std::unordered_map<size_t, size_t> idAt;            // position in slots -> group id
    std::unordered_map<std::string, size_t> newIds;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (!isChanged(cellOf(s.layer, s.clip))) continue;
      KeyCache::Keys k = keysOf(s.path, s.name);
      if (!k.indexed) continue;
      size_t id;
      if (auto it = ix.byKey_.find(k.key); it != ix.byKey_.end()) {
        id = it->second;
        // The group that receives the cell is remade too, even if it held none of the changed
        // cells before.
        touched[id] = 1;
      } else {
        id = newIds.try_emplace(k.key, n + newIds.size()).first->second;
      }
      idAt[i] = id;
      keysAt.emplace(i, std::move(k));
    }

    // One pass over the cells: the order of the groups by their first cell, and
    // the cells of the groups made again.
    const size_t ids = n + newIds.size();
    std::vector<char> seen(ids, 0);
    std::vector<size_t> order;
    order.reserve(ids);
    std::vector<std::vector<Slot>> cells(ids);
    std::vector<size_t> firstAt(ids, 0);  // position in slots of the group's first cell
    size_t unchangedCells = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      size_t id;
      if (auto it = idAt.find(i); it != idAt.end()) {
        id = it->second;
      } else if (isChanged(cellOf(s.layer, s.clip))) {
        continue;  // changed and holds no file
      } else if (auto g = groupOf.find(cellOf(s.layer, s.clip)); g != groupOf.end()) {
        id = g->second;
        ++unchangedCells;
      } else {
        continue;  // held no file and still does not
      }
      // The first cell met fixes the group's place in the new order and later supplies its name
      // and path, just as in a build.
      if (!seen[id]) {
        seen[id] = 1;
        order.push_back(id);
        firstAt[id] = i;
      }
      // Groups kept as they are already own their cells; only the others need theirs collected.
      if (id >= n || touched[id]) cells[id].push_back(s);
    }

    // Each unchanged cell of the index must be met once: else the cells are not
    // those the index was made of plus the changes.
    if (unchangedCells != groupOf.size()) return false;

    // Covers groups to be made again and groups with no cell left. Their entries are still under
    // the old keys and positions here, so this must precede both ways of writing the groups below.
    for (size_t p = 0; p < n; ++p)
      if (touched[p] || !seen[p]) unlist(p);

    // A group made again, from the first cell it holds, written at q of the lists.
    auto make = [&](size_t id, size_t q, std::vector<Group>& groups, std::vector<std::string>& folderSongs,
                    std::vector<std::string>& pathKeys, std::vector<std::string>& nameKeys) {
      size_t i = firstAt[id];
      // The first cell of a remade group may be one that did not change, and its keys were not
      // worked out above; they are made now and stored so that the reference stays valid.
      const KeyCache::Keys& k = keysAt.count(i) ? keysAt.at(i) : keysAt.emplace(i, keysOf(slots[i].path, slots[i].name)).first->second;
      Group g;
      g.key = k.key;
      g.name = k.name;
      g.path = slots[i].path;
      g.base = k.base;
      if (!k.prefix.empty()) g.prefixes.push_back(k.prefix);
      g.rests.push_back(k.rest);
      // The cells are moved out, which is fine because an id stands in `order` once and is
      // therefore made once.
      g.slots = std::move(cells[id]);
      std::stable_sort(g.slots.begin(), g.slots.end(), slotBefore);
      groups[q] = std::move(g);
      folderSongs[q] = k.folderSong;
      pathKeys[q] = k.pathKey;
      nameKeys[q] = k.nameKey;
    };
    std::vector<size_t> fresh;  // positions of the groups made again

    // The usual case, a few cells given another file: every group kept as it was
    // stays at its position, and the groups made again fill the others. Nothing
    // moves and no position in the maps changes.
    bool inPlace = order.size() == n;
    for (size_t q = 0; q < order.size() && inPlace; ++q)
      if (order[q] < n && !touched[order[q]]) inPlace = order[q] == q;
    if (inPlace) {
      for (size_t q = 0; q < n; ++q) {
        if (order[q] < n && !touched[order[q]]) continue;
        make(order[q], q, ix.groups_, ix.folderSongs_, ix.pathKeys_, ix.nameKeys_);
        fresh.push_back(q);
      }
      for (size_t q : fresh) list(q);
      ix.numSlots_ = countSlots();
      return true;
    }

    bool moved = order.size() != n;
    for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;

    std::vector<Group> groups(order.size());
    std::vector<std::string> folderSongs(order.size()), pathKeys(order.size()), nameKeys(order.size());
    // Old position to new one, for kept groups only. If group 0 of three loses its last cell,
    // `order` is 1, 2, so to[1] = 0 and to[2] = 1. The 0 left for the others is not read, since
    // they are out of the tables by now.
    std::vector<size_t> to(n, 0);
    for (size_t q = 0; q < order.size(); ++q) {
      size_t id = order[q];
      if (id < n && !touched[id]) {
        to[id] = q;
        // Moved rather than copied; `order` names each old group once, and the old vectors are
        // replaced right after the loop.
        groups[q] = std::move(ix.groups_[id]);
        folderSongs[q] = std::move(ix.folderSongs_[id]);
        pathKeys[q] = std::move(ix.pathKeys_[id]);
        nameKeys[q] = std::move(ix.nameKeys_[id]);
        continue;
      }
      make(id, q, groups, folderSongs, pathKeys, nameKeys);
      fresh.push_back(q);
    }
    ix.groups_ = std::move(groups);
    ix.folderSongs_ = std::move(folderSongs);
    ix.pathKeys_ = std::move(pathKeys);
    ix.nameKeys_ = std::move(nameKeys);
    if (moved) {
      for (auto& [k, p] : ix.byKey_) p = to[p];
      renumber(ix.byPath_, to);
      renumber(ix.byPrefix_, to);
      renumber(ix.byName_, to);
      renumber(ix.byRest_, to);
    }
    // Has to follow the renumbering: these groups are entered at their new positions, which `to`
    // would otherwise translate a second time.
    for (size_t q : fresh) list(q);
    ix.numSlots_ = countSlots();
    return true;
  }

  // Counted afresh because a changed cell may have gained or lost its file, and groups may have
  // come or gone.
  int countSlots() const {
    int count = 0;
    for (const auto& g : ix.groups_) count += static_cast<int>(g.slots.size());
    return count;
  }
};

// A result that lists candidates holds the index as well, so it is enough to lead to the copy
// instead of a patch in place.
bool patchIndex(std::shared_ptr<const Index>& ix, const std::vector<Slot>& slots,
                const std::vector<std::pair<int, int>>& changed) {
  if (!ix) return false;
  if (ix.use_count() == 1) {
    // Every index is made non-const by buildIndex, and nobody else sees this one.
    // A refusal comes before any change.
    return Patcher{const_cast<Index&>(*ix)}.run(slots, changed);
  }
  // The caller's pointer is switched only after the patch succeeds, so a refusal just drops the
  // copy.
  auto copy = std::make_shared<Index>(*ix);
  if (!Patcher{*copy}.run(slots, changed)) return false;
  ix = std::move(copy);
  return true;
}

// There is no table by cell, so this walks through every slot until it finds one; a cell without a
// file gives nullopt.
std::optional<Slot> Index::slotAt(int layer, int clip) const {
  for (const auto& g : groups_)
    for (const auto& s : g.slots)
      if (s.layer == layer && s.clip == clip) return s;
  return std::nullopt;
}

std::map<std::string, int> Index::conflicts() const {
  std::map<std::string, int> out;
  for (const auto& [prefix, list] : byPrefix_)
    if (list.size() > 1) out[prefix] = static_cast<int>(list.size());
  return out;
}

// The exact key goes first. A path is accepted only when one group has it: a file used under two
// clip names makes two groups, and picking either would be a guess.
const Group* lookup(const Index* ix, std::string_view key) {
  if (!ix) return nullptr;
  if (auto it = ix->byKey_.find(std::string(key)); it != ix->byKey_.end())
    return &ix->groups_[it->second];
  auto it = ix->byPath_.find(pathKey(key));
  if (it != ix->byPath_.end() && it->second.size() == 1) return &ix->groups_[it->second[0]];
  return nullptr;
}

// Clearing also lets go of any index held before; the groups given are copied and keep the score
// in their own field.
Candidates& Candidates::operator=(std::initializer_list<Group> groups) {
  clear();
  for (const Group& g : groups) push_back(g);
  return *this;
}

void Candidates::clear() {
  hold_.reset();
  own_.clear();
  list_.clear();
}

// The Candidate is a set of references, so it is good only while the list is unchanged and the
// index is held. An index out of range throws, and so front() on an empty list throws too.
const Candidate Candidates::operator[](size_t i) const {
  const Entry& e = list_.at(i);
  const Group& g = e.group ? *e.group : own_[e.own];
  return Candidate{g.key, g.name, g.path, g.base, g.prefixes, g.slots, e.score};
}

void Candidates::add(const Index& ix, const Group& g, double score) {
  if (!hold_) {
    // The first candidate decides which index is held. For an index no shared_ptr owns, the
    // aliasing constructor stores the bare address without ownership, so that hold_ is set and the
    // comparison below still works.
    hold_ = ix.weak_from_this().lock();
    if (!hold_) hold_ = std::shared_ptr<const Index>(std::shared_ptr<const Index>(), &ix);  // not shared: the caller keeps it
  }
  if (hold_.get() != &ix) {
    // Candidates of another index than the one held: the list keeps a copy.
    Group copy = g;
    copy.score = score;
    push_back(std::move(copy));
    return;
  }
  list_.push_back(Entry{&g, 0, score});
}

// The entry records a position instead of a pointer because own_ may move its groups when it
// grows.
void Candidates::push_back(Group g) {
  double score = g.score;
  own_.push_back(std::move(g));
  list_.push_back(Entry{nullptr, own_.size() - 1, score});
}

std::vector<Slot> Result::slots() const {
  if (kind == "rule") return ruleSlots;
  std::vector<Slot> out;
  if (kind == "match")
    for (const auto& g : groups) out.insert(out.end(), g.slots.begin(), g.slots.end());
  return out;
}

// Resolution works on positions in the index's group list; a result copies the
// groups it goes to and lists its candidates in place.
struct Resolver {
  const Index& ix;

  std::vector<const Group*> groups(const Index::GroupList* list) const {
    std::vector<const Group*> out;
    if (list)
      for (size_t i : *list) out.push_back(&ix.groups_[i]);
    return out;
  }

  // The position comes from pointer distance, so g must point into ix.groups_; a copied Group
  // would give a meaningless offset.
  const std::string& folderSong(const Group* g) const {
    return ix.folderSongs_[static_cast<size_t>(g - ix.groups_.data())];
  }

  // Group::inSong with the folder songs worked out when the index was built.
  bool inSong(const Group* g, const std::string& song) const {
    if (song.empty()) return false;
    for (const auto& p : g->prefixes)
      if (match::inSong(p, song)) return true;
    return folderSong(g) == song;
  }

  // A group belongs to some song: it has a number, or its file lies in a song folder.
  bool numbered(const Group* g) const { return !g->prefixes.empty() || !folderSong(g).empty(); }

  template <class Map>
  std::vector<const Group*> under(const Map& m, const std::string& k) const {
    auto it = m.find(k);
    return groups(it == m.end() ? nullptr : &it->second);
  }

  // The song is a preference here, not a condition: if no group belongs to it, the full list comes
  // back.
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

  const std::string& pathKeyOf(const Group* g) const {
    return ix.pathKeys_[static_cast<size_t>(g - ix.groups_.data())];
  }

  // Takes the base name and the song of its folder, and fills in the result passed by value. Each
  // stage returns as soon as it has an answer; only files with several candidates reach the
  // scoring.
  Result resolve(const std::string& b, const std::string& song, Result r) const {
    std::string s = stripStamp(stem(b));
    auto [prefix, rawRest] = split(s);
    std::string rest = normRest(rawRest);
    r.prefix = prefix;

    // Same clip name.
    if (!s.empty()) {
      auto named = narrowSong(under(ix.byName_, fold(s)), song);
      if (!named.empty()) {
        // Equal names are one match as long as their folders point to at most one song. Groups
        // without a folder song are not counted: folder songs "30", "30" and none make one song
        // and all three groups match, while "30" and "31" leave the choice to the user.
        std::set<std::string> songs;
        for (auto* g : named)
          if (const auto& fs = folderSong(g); !fs.empty()) songs.insert(fs);
        if (songs.size() < 2) {
          r.kind = "match";
          copyInto(r.groups, named);
          r.reason = "trùng tên clip trong Resolume";
        } else {
          r.kind = "ambiguous";
          r.cands.reserve(named.size());
          for (auto* g : named) r.cands.add(ix, *g, 1);
          r.reason = fmt::format("cùng tên file ở {} bài khác nhau", songs.size());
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
        // Stricter than narrowSong, since a name without a number is weak evidence: groups of the
        // song come first, then groups that belong to no song, and a clip of some other song is
        // not accepted.
        std::vector<const Group*> kept;
        for (auto* g : cands)
          if (inSong(g, song)) kept.push_back(g);
        if (kept.empty())
          for (auto* g : cands)
            if (!numbered(g)) kept.push_back(g);
        if (kept.empty()) {
          r.kind = "none";
          r.reason = "bài " + song + " không có clip tên này";
          return r;
        }
        cands = std::move(kept);
      }
    }

    if (cands.empty()) {
      r.kind = "none";
      r.reason = prefix.empty() ? "tên không có số đầu và không trùng clip nào"
                                : "không có clip số " + prefix;
      return r;
    }
    // A single candidate is taken without comparing the rests, so a file may be renamed after its
    // number and still find its clip.
    if (cands.size() == 1) {
      r.kind = "match";
      copyInto(r.groups, cands);
      r.reason = prefix.empty() ? "trùng tên" : "trùng số " + prefix;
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
      for (const auto& k : g->rests) best = std::max(best, similarity(rest, k));
      if (best == 1) exact.push_back(g);
      scored.push_back({g, best});
    }
    // Best score first, equal scores by their lowest cell. front() is valid because a group is
    // created together with its first cell.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return slotBefore(a.g->slots.front(), b.g->slots.front());
    });

    if (exact.size() == 1) {
      r.kind = "match";
      copyInto(r.groups, exact);
      r.reason = "trùng số " + prefix + " + tên";
      return r;
    }
    // Several full matches are accepted together only if they all play the same file under
    // different clip names. With different files the code falls through to "ambiguous", as the
    // next test needs `exact` to be empty.
    if (exact.size() >= 2) {
      const std::string& first = pathKeyOf(exact.front());
      bool sameFile = std::all_of(exact.begin(), exact.end(),
                                  [&](const Group* g) { return pathKeyOf(g) == first; });
      if (sameFile) {
        r.kind = "match";
        copyInto(r.groups, exact);
        r.reason = prefix.empty()
                       ? fmt::format("trùng tên ({} bản copy)", exact.size())
                       : fmt::format("trùng số {} + tên ({} bản copy)", prefix, exact.size());
        return r;
      }
    }
    if (exact.empty() && !rest.empty()) {
      // Index 1 exists, as lists of none or one have returned above. The best must reach 0.55 and
      // lead by 0.2: 0.8 against 0.5 matches, 0.8 against 0.7 is too close, and 0.5 against 0.1 is
      // too low.
      double best = scored[0].score, second = scored[1].score;
      if (best >= 0.55 && best - second >= 0.2) {
        r.kind = "match";
        r.groups.push_back(ix.groups_[ix.byKey_.at(scored[0].g->key)]);
        r.reason = fmt::format("trùng số {}, tên gần nhất ({:.0f}%)", prefix, best * 100);
        return r;
      }
    }
    r.kind = "ambiguous";
    r.reason = prefix.empty() ? fmt::format("{} file khác nhau cùng tên", scored.size())
                              : fmt::format("{} file khác nhau cùng số {}", scored.size(), prefix);
    r.cands.reserve(scored.size());
    for (const auto& c : scored) r.cands.add(ix, *c.g, c.score);
    return r;
  }
};

// The rules are tested before the index is looked at, so they also work when there is none. Every
// rule that matches adds its cell, so one file can go to several.
Result resolve(const Index* ix, std::string_view fileName, const std::vector<Rule>& rules) {
  Result r;
  std::string b = baseName(fileName);
  for (const Rule& rule : rules) {
    if (!rule.matches(b)) continue;
    std::optional<Slot> at = ix ? ix->slotAt(rule.layer, rule.clip) : std::nullopt;
    if (!at) {
      // The cell is empty or there is no index: the result still names it, with layer and clip set
      // and no path.
      at = Slot{};
      at->layer = rule.layer;
      at->clip = rule.clip;
    }
    r.ruleSlots.push_back(std::move(*at));
  }
  if (!r.ruleSlots.empty()) {
    r.kind = "rule";
    r.prefix = split(stripStamp(stem(b))).first;
    r.reason = "theo quy tắc thủ công";
    return r;
  }
  if (!ix || ix->groups().empty()) {
    r.kind = "none";
    r.prefix = split(stripStamp(stem(b))).first;
    r.reason = "chưa có danh sách clip";
    return r;
  }
  // The song comes from the full name given, because the base name has lost the folder.
  return Resolver{*ix}.resolve(b, folderSong(fileName), std::move(r));
}

std::optional<Result> choose(const Index* ix, std::string_view choice) {
  Result r;
  if (startsWith(choice, "keys:")) {
    // Qualified because plain split in this namespace is the one that parts a name into number and
    // rest. Lines that find no group are skipped, and the choice fails only if none does.
    for (const auto& line : cuebolt::split(choice.substr(5), '\n'))
      if (const Group* g = lookup(ix, line)) r.groups.push_back(*g);
    if (r.groups.empty()) return std::nullopt;
    r.kind = "match";
    r.reason = fmt::format("đã chọn tay {} clip", r.groups.size());
    return r;
  }
  const Group* g = lookup(ix, choice);
  if (!g) return std::nullopt;
  r.kind = "match";
  r.groups.push_back(*g);
  if (!g->prefixes.empty()) r.prefix = g->prefixes.front();
  r.reason = "đã chọn tay";
  return r;
}

}  // namespace cuebolt::match
