#pragma once
// The clip index of one composition and the resolution of a file name to the clip
// cells that play the earlier version of that file.
//
// The order of attempts in resolve: a manual rule always wins; a file whose name
// (without stamp) equals a clip's name belongs to that clip; else the file's number
// prefix names the clip ("30.1 ..." goes to the clip named "30.1 ..."), narrowed by
// the song number of the file's folder and, when several clips share the number,
// by how alike the rest of the names are; a file without a number is matched by the
// rest of its name alone. Every result carries a reason text shown to the user.
//
// An Index is immutable once built and shared by reference; functions that take a
// `const Index*` accept nullptr for "no index yet".
//
// A result lists its candidates in place: they read the index's own groups, and
// the result keeps the index they belong to alive, so a later build or patch of the
// composition's index never changes or frees what a result shows.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fields.h"
#include "base/json_fwd.h"

namespace cuebolt::match {

using cuebolt::fromJSON;
using cuebolt::toOJson;

// One cell of the composition that holds a file.
struct Slot {
  int layer = 0;           // 1-based
  int clip = 0;            // 1-based column in the layer
  int64_t clipId = 0;      // Resolume's id of the clip object
  std::string name;        // the clip's name in Resolume (may be empty)
  std::string path;        // the file the clip plays, as this machine sees it
  bool live = false;       // on air
  std::string layerName;   // the layer's title

  // The cell label "L<layer>·C<clip>".
  std::string pos() const;

  static constexpr auto kFields = std::tuple{
      field("layer", &Slot::layer),
      field("clip", &Slot::clip),
      field("clipId", &Slot::clipId, IfEmpty::Omit),
      field("name", &Slot::name),
      field("path", &Slot::path),
      field("live", &Slot::live, IfEmpty::Omit),
      field("layerName", &Slot::layerName, IfEmpty::Omit),
  };
};

// One distinct file of the composition with every cell that holds it under the
// same clip name.
struct Group {
  std::string key;                    // pathKey(path) + "|" + fold(name)
  std::string name;                   // slotName of the first cell seen
  std::string path;                   // the path as the first cell gave it
  std::string base;                   // baseName(path)
  std::vector<std::string> prefixes;  // number prefixes of the name (none or one)
  std::vector<std::string> rests;     // normRest keys of the name's rest; not sent
  std::vector<Slot> slots;            // sorted by layer, then clip
  double score = 0;                   // set only on candidate copies

  // Whether the group belongs to the song: by its prefix, else by its folder.
  bool inSong(std::string_view song) const;

  static constexpr auto kFields = std::tuple{
      field("key", &Group::key),
      field("name", &Group::name),
      field("path", &Group::path),
      field("base", &Group::base),
      field("prefixes", &Group::prefixes, IfEmpty::Null),
      field("slots", &Group::slots, IfEmpty::Null),
      field("score", &Group::score, IfEmpty::Omit),
  };
};

// A manual placement rule of the configuration: a number prefix or a file name,
// and the cell it sends matching files to.
struct Rule {
  std::string key;
  int layer = 0;
  int clip = 0;

  bool matches(std::string_view fileName) const;

  static constexpr auto kFields = std::tuple{
      field("key", &Rule::key),
      field("layer", &Rule::layer),
      field("clip", &Rule::clip),
  };
};

// The clip's name, else the stem of its file's base name.
std::string slotName(const Slot& s);
// The number prefix of the clip's name.
std::string slotPrefix(const Slot& s);

class KeyCache;

class Index : public std::enable_shared_from_this<Index> {
 public:
  // Groups in the order their first cell appeared.
  const std::vector<Group>& groups() const { return groups_; }
  // pathKey of each group's path, in the order of groups().
  const std::vector<std::string>& pathKeys() const { return pathKeys_; }
  // Slots indexed (those with a path).
  int numSlots() const { return numSlots_; }
  // The first slot at that layer and clip, groups and their slots in order.
  std::optional<Slot> slotAt(int layer, int clip) const;
  // Number prefix -> number of groups sharing it, for prefixes held by several.
  std::map<std::string, int> conflicts() const;

 private:
  friend std::shared_ptr<const Index> buildIndex(const std::vector<Slot>& slots, KeyCache* cache);
  friend bool patchIndex(std::shared_ptr<const Index>& ix, const std::vector<Slot>& slots,
                         const std::vector<std::pair<int, int>>& changed);
  friend struct Patcher;
  friend const Group* lookup(const Index* ix, std::string_view key);
  friend struct Resolver;

  using GroupList = std::vector<size_t>;  // positions in groups_
  std::vector<Group> groups_;
  int numSlots_ = 0;
  std::unordered_map<std::string, size_t> byKey_;
  std::unordered_map<std::string, GroupList> byPath_;    // pathKey of the path
  std::unordered_map<std::string, GroupList> byPrefix_;  // number prefix
  std::unordered_map<std::string, GroupList> byName_;    // folded name without stamp
  std::unordered_map<std::string, GroupList> byRest_;    // non-empty rest key
  std::vector<std::string> folderSongs_;                 // folderSong of each group's path
  std::vector<std::string> pathKeys_;                    // pathKey of each group's path
  std::vector<std::string> nameKeys_;                    // byName_ key of each group
};

// What an index build works out of one cell's file and clip name: its name, keys
// and parts. Kept between builds of the same composition, so that a build after a
// few cells changed does not fold and split the names of thousands of unchanged
// cells again. It holds the cells of the last build only. One build at a time.
class KeyCache {
 public:
  struct Keys {
    bool indexed = false;  // the cell has a path
    std::string name;      // slotName
    std::string pathKey;
    std::string key;       // pathKey + "|" + fold(name)
    std::string base;
    std::string prefix;
    std::string rest;      // normRest of the name's rest
    std::string nameKey;   // folded name without stamp
    std::string folderSong;
  };
  // The keys of a cell with that path and clip name, worked out on a miss.
  const Keys& get(const std::string& path, const std::string& name);
  // Starts a build; finish() drops the cells the new build did not use.
  void begin();
  void finish() { last_.clear(); }
  size_t size() const { return now_.size() + last_.size(); }

 private:
  // Cells by their path and clip name, the path's length first so that no two
  // pairs share a text.
  using Map = std::unordered_map<std::string, Keys>;
  Map now_;   // used by the build under way
  Map last_;  // used by the build before
};

// Builds the index of the cells; with a cache, the keys of cells seen by the last
// build with that cache are taken from it.
std::shared_ptr<const Index> buildIndex(const std::vector<Slot>& slots, KeyCache* cache = nullptr);

// Turns `ix`, the index of cells that differed from `slots` only at the cells listed
// in `changed` (layer, clip; an on-air change counts), into the index of `slots`:
// groups that hold none of those cells keep their cells as they are. The result
// reads exactly like buildIndex(slots). An index nobody else holds is patched in
// place; else `ix` is pointed at a patched copy and readers keep the old one. False,
// with `ix` as it was, when the cells are not those of `ix` plus the changes (an
// unchanged cell missing or there twice): build instead.
bool patchIndex(std::shared_ptr<const Index>& ix, const std::vector<Slot>& slots,
                const std::vector<std::pair<int, int>>& changed);

// The group with that key, else the only group whose path has that key's pathKey;
// nullptr otherwise. The pointer lives as long as the index.
const Group* lookup(const Index* ix, std::string_view key);

// One candidate of a result: the fields of a group, read where the group lives,
// and the candidate's score.
struct Candidate {
  const std::string& key;
  const std::string& name;
  const std::string& path;
  const std::string& base;
  const std::vector<std::string>& prefixes;
  const std::vector<Slot>& slots;
  double score;
};

// The scored candidates of a result. A resolution may list hundreds of groups that
// share a name: they are listed by where they sit in the index, which the list keeps
// alive, instead of being copied cell by cell. Groups handed in by value are kept
// by the list itself.
class Candidates {
 public:
  class iterator {
   public:
    using value_type = Candidate;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Candidates* list, size_t at) : list_(list), at_(at) {}
    const Candidate operator*() const { return (*list_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_ && list_ == o.list_; }

   private:
    const Candidates* list_ = nullptr;
    size_t at_ = 0;
  };

  Candidates& operator=(std::initializer_list<Group> groups);

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  void reserve(size_t n) { list_.reserve(n); }
  void clear();
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, list_.size()}; }
  const Candidate operator[](size_t i) const;
  const Candidate front() const { return (*this)[0]; }

  // A group of `ix`, listed in place with that score; the list holds `ix` (one not
  // made by buildIndex must outlive the list). A group of another index than the
  // one the list already holds is copied.
  void add(const Index& ix, const Group& g, double score);
  // A group of the list's own, scored by its score field.
  void push_back(Group g);

 private:
  struct Entry {
    const Group* group;  // in the held index; nullptr: own_[own]
    size_t own;
    double score;
  };
  std::shared_ptr<const Index> hold_;
  std::vector<Group> own_;
  std::vector<Entry> list_;
};

// The outcome of resolving a file name.
struct Result {
  std::string kind;              // "rule", "match", "ambiguous" or "none"
  std::vector<Group> groups;     // "match": the groups the file goes to
  Candidates cands;              // "ambiguous": scored candidates, best first
  std::vector<Slot> ruleSlots;   // "rule": the cells the rules name
  std::string prefix;            // the file's number prefix
  std::string reason;            // why, in Vietnamese, shown unchanged

  // The cells the result names: ruleSlots for "rule", the slots of every group
  // for "match", none otherwise.
  std::vector<Slot> slots() const;
};

// Resolves a file name (a bare name, or a song folder, "/" and the name) to cells.
Result resolve(const Index* ix, std::string_view fileName, const std::vector<Rule>& rules);

// Turns the user's choice among candidates into a result: "keys:" and one group
// key per line, or one key or path. nullopt when nothing is found.
std::optional<Result> choose(const Index* ix, std::string_view choice);

}  // namespace cuebolt::match
