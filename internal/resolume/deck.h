#pragma once
// The live deck: an in-memory mirror of the composition's clip grid, one cell per
// clip slot. The websocket watcher loads it from the composition Resolume sends when
// a session opens and keeps it current from parameter messages; the Resolume
// manager writes single cells after it re-reads a clip or replaces a file.
//
// VERSIONS. `version` rises with every load and every change of a cell's content,
// and each cell remembers the version of its last change, so a reader that keeps
// the version of its last view gets only the cells changed since (emptied cells
// included, so it can drop them). `shape` rises with every load: a reader whose
// shape differs gets the whole grid again.
//
// Layers and clips are numbered from 1, as in Resolume.
#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/locks.h"
#include "match/index.h"

namespace cuebolt::resolume {

using cuebolt::fromJSON;
using cuebolt::toOJson;

// A cell as pages and peers see it.
struct DeckCell {
  int layer = 0;
  int clip = 0;
  int64_t id = 0;     // Resolume's id of the clip object
  std::string name;   // clip name
  std::string path;   // the clip's file on this machine
  std::string kind;   // "f": a file; "s": a clip without a known file; "": empty
  bool on = false;    // on air
  std::string thumb;  // changes whenever the cell's picture may have changed
  uint64_t v = 0;     // deck version of the cell's last change
  static constexpr auto kFields = std::tuple{
      field("l", &DeckCell::layer),
      field("c", &DeckCell::clip),
      field("id", &DeckCell::id, IfEmpty::Omit),
      field("n", &DeckCell::name, IfEmpty::Omit),
      field("p", &DeckCell::path, IfEmpty::Omit),
      field("k", &DeckCell::kind),
      field("on", &DeckCell::on, IfEmpty::Omit),
      field("t", &DeckCell::thumb, IfEmpty::Omit),
      field("v", &DeckCell::v),
  };
};

// What one parameter message did to a cell.
struct Change {
  int layer = 0;
  int clip = 0;
  int64_t id = 0;            // the cell's clip id
  bool filled = false;       // the cell must be re-read: it got a clip, or its name changed
  bool emptied = false;      // the cell became empty
  bool liveChanged = false;  // its on-air flag flipped
  bool name = false;         // the message was about the name parameter
};

// The body of the deck replies to pages and peers.
struct DeckView {
  uint64_t version = 0;
  uint64_t shape = 0;
  bool full = false;  // the whole grid: replaces what the reader holds
  bool live = false;
  std::string deck;
  std::vector<std::string> layers;   // full replies only
  std::vector<std::string> columns;  // full replies only
  std::vector<DeckCell> cells;
  int64_t at = 0;  // last composition load, Unix milliseconds
  static constexpr auto kFields = std::tuple{
      field("version", &DeckView::version),
      field("shape", &DeckView::shape),
      field("full", &DeckView::full),
      field("live", &DeckView::live),
      field("deck", &DeckView::deck, IfEmpty::Omit),
      field("layers", &DeckView::layers, IfEmpty::Omit),
      field("columns", &DeckView::columns, IfEmpty::Omit),
      field("cells", &DeckView::cells),  // [] when empty, never null
      field("at", &DeckView::at),
  };
};

// A column's name with every "#" replaced by its number; "Column N" when unnamed.
std::string columnTitle(std::string_view name, int column);

// Subscription keys of a cell's parameters.
std::string connPath(int layer, int clip);
std::string namePath(int layer, int clip);
std::string byIDPath(int64_t id);

// Whether a composition message has the shapes the deck reads (lists where lists
// are expected, objects where records are, texts where texts are).
bool compositionDecodes(const Json& msg);

struct Place {
  int layer = 0;
  int clip = 0;
  std::string rest;
  bool ok = false;
};
// "/composition/layers/L/clips/C/rest" → (L, C, rest); anything else is not ok.
Place placeOf(std::string_view path);

class Deck {
 public:
  using PathFn = std::function<std::string(const std::string&)>;

  Deck() = default;  // empty: not ready, version 0
  Deck(const Deck&) = delete;
  Deck& operator=(const Deck&) = delete;

  // Replaces everything with the composition message; mapPath (may be empty) turns
  // Resolume's paths into this machine's.
  void load(const Json& msg, const PathFn& mapPath) CUEBOLT_EXCLUDES(mu_);
  // A parameter value by parameter id; found is false for an unknown id.
  std::pair<Change, bool> apply(int64_t id, const std::string& value) CUEBOLT_EXCLUDES(mu_);
  // A parameter value by cell position (isName: the name parameter, else connected).
  std::pair<Change, bool> applyAt(int layer, int clip, bool isName, const std::string& value) CUEBOLT_EXCLUDES(mu_);

  // What a re-read of the cell showed; an empty token makes a new one.
  void update(int layer, int clip, const std::string& name, const std::string& path, const std::string& kind,
              const std::string& token);
  // The cell now holds another clip object: takes its parameter ids. Returns the ids
  // that are new to the cell and whether an old id was replaced.
  std::pair<std::vector<int64_t>, bool> rebind(int layer, int clip, int64_t connID, int64_t nameID)
      CUEBOLT_EXCLUDES(mu_);
  // The cell's picture may have changed (when path is empty or is the cell's file).
  void touch(int layer, int clip, const std::string& path) CUEBOLT_EXCLUDES(mu_);

  DeckView view(uint64_t since, uint64_t shape) const CUEBOLT_EXCLUDES(mu_);
  bool ready() const CUEBOLT_EXCLUDES(mu_);
  bool live() const { return live_.load(); }
  void setLive(bool on) { live_.store(on); }
  // The cells that hold a file, and the number of layers.
  std::pair<std::vector<match::Slot>, int> slots() const CUEBOLT_EXCLUDES(mu_);

  // The keys to subscribe for the whole deck, by cell position or by parameter id.
  // Empty cells are followed too while the deck has at most 8000 cells.
  std::vector<std::string> subscriptions(bool byPosition) const CUEBOLT_EXCLUDES(mu_);
  std::string nameKey(int layer, int clip, bool byPosition) const CUEBOLT_EXCLUDES(mu_);
  int64_t nameID(int layer, int clip) const CUEBOLT_EXCLUDES(mu_);

 private:
  struct Cell {
    DeckCell c;
    int64_t connID = 0;
    int64_t nameID = 0;
  };
  struct ParamRef {
    int layer = 0;
    int clip = 0;
    bool name = false;
  };

  Cell* cell(int layer, int clip) CUEBOLT_REQUIRES_SHARED(mu_);
  const Cell* cell(int layer, int clip) const CUEBOLT_REQUIRES_SHARED(mu_);
  std::pair<Change, bool> applyLocked(int layer, int clip, bool isName, const std::string& value) CUEBOLT_REQUIRES(mu_);
  static std::string newToken();

  mutable SharedMutex mu_;
  uint64_t version_ CUEBOLT_GUARDED_BY(mu_) = 0;
  uint64_t shape_ CUEBOLT_GUARDED_BY(mu_) = 0;
  std::string name_ CUEBOLT_GUARDED_BY(mu_);
  std::vector<std::string> layers_ CUEBOLT_GUARDED_BY(mu_);
  std::vector<std::string> columns_ CUEBOLT_GUARDED_BY(mu_);
  std::vector<std::vector<Cell>> cells_ CUEBOLT_GUARDED_BY(mu_);
  std::unordered_map<int64_t, ParamRef> byParam_ CUEBOLT_GUARDED_BY(mu_);
  int64_t at_ CUEBOLT_GUARDED_BY(mu_) = 0;
  std::atomic<bool> live_{false};
};

}  // namespace cuebolt::resolume
