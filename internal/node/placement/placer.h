#pragma once
// Placing a received file into clip cells of this node's Resolume, and taking it
// back out: where a file goes (resolution, with the cells that play the same old
// file), how the new file compares with the old ones (media check), the
// replacement cell by cell under the locks and the live policy, and the undo.
//
// OWNS AND TOUCHES. The placer owns two small caches (file sizes, fingerprints).
// It reaches Resolume through the manager, the settings through the config store,
// and the items of this node only through its ItemPort: it never sees the job
// store, the jobs engine or the peers.
//
// LOCKING: `fpMu_` guards the two caches and is never held during a disk read. The
// apply lock (Deps::applyMu, shared with the manager) is held around the single
// replacement or undo step in Resolume and never during a wait.
//
// TASKS: none of its own; every call runs in the caller's task (an item task or an
// undo task) and ends early when the caller's context does.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/locks.h"
#include "match/index.h"
#include "node/common/itemport.h"
#include "node/common/records.h"
#include "resolume/clock.h"

namespace cuebolt::node {

class ConfigStore;
class Logger;
class ResMgr;

// The replacement under the apply lock found the machine or the cell locked
// meanwhile; never shown to a user.
inline constexpr ErrorId ErrLocked{"đang khoá"};

// The periods of placement; tests shorten them.
struct PlaceTiming {
  Duration lockPoll = 1s;       // machine lock re-check
  Duration livePoll = 2s;       // live cell re-check
  Duration afterCell = 120ms;   // pause after each replaced cell
  Duration afterOnline = 1s;    // extra wait once Resolume is back
  // What the two re-checks above wait on; a test hands in a clock it moves, so a
  // check that something still waits runs after a known number of looks.
  resolume::WaitClock* pollClock = &resolume::steadyClock();
};

// The result of comparing a new file with the files of the cells it replaces.
struct MediaCheck {
  std::string media;  // what the new file is
  std::string diff;   // the differences, "; "-joined
  bool mismatch = false;
  bool broken = false;  // the new file is unreadable
};

class Placer {
 public:
  struct Deps {
    ConfigStore& cfg;
    Logger& log;
    ResMgr& res;
    // Held around every single replacement or undo step in Resolume.
    Mutex& applyMu;
    const ItemPort& items;
  };

  explicit Placer(Deps d);
  Placer(const Placer&) = delete;
  Placer& operator=(const Placer&) = delete;

  PlaceTiming timing;

  // Whether a path is reachable from this machine: any path on a node of its own
  // machine; on an agentless machine's node only paths under a root of its
  // Resolume path map (or any path while the map is empty).
  bool pathHere(const std::string& path) const;

  // ---- resolution ----
  // The cells of this node's composition for a file; throws ErrNotConnected when
  // there is no index and Resolume is offline, and index or scan errors as they are.
  match::Result resolveSpec(const Context& ctx, const FileSpec& file, const Work& w);
  // A pinned cell, else the name by choice or rules.
  match::Result resolveSpec1(const Context& ctx, const std::string& choice, const FileSpec& file);
  match::Result resolveNow(const Context& ctx, const std::string& matchName, const std::string& choice);
  // Adds the other cells that play the same old file; never fails.
  match::Result expandSameFile(const Context& ctx, const std::vector<std::string>& oldPaths, match::Result r,
                               const FileSpec& file);
  // Cached lookups: size and whether the path is a readable regular file; the
  // fingerprint text and size (throws the read error).
  std::pair<int64_t, bool> fileSize(const std::string& path);
  std::pair<std::string, int64_t> fingerprint(const std::string& path);

  // ---- media check ----
  MediaCheck mediaCheck(const std::string& path, const std::vector<match::Slot>& slots, bool approved);

  // ---- apply and undo ----
  // What settling an item's intent (Work::intent) came to.
  enum class Settled {
    None,     // there was none
    Stood,    // the cell holds the new file: the change joined the undo record
    Dropped,  // the cell holds something else: nothing changed, the intent is gone
    Unknown,  // the cell cannot be read (Resolume refuses): the intent stays
    Stopped,  // ctx ended first: the intent stays
  };
  // Reads the cell of the item's unsettled intent back from Resolume and records
  // what it holds, waiting for Resolume as long as it takes: in "noresolume" when
  // shown is set (the item is at work), else without a word. The intent is given
  // back through `was`.
  Settled settleIntent(const Context& ctx, const std::string& job, int64_t idx, bool shown,
                       AppliedSlot* was = nullptr);
  // Settles the intent of an item that was stopped (a cancel) or found ended at a
  // start, keeping its phase, and says on the item what Resolume did.
  void settleStopped(const Context& ctx, const std::string& job, int64_t idx);
  // Replaces the cells of r with the file at path; every outcome is the item's state.
  void applyItem(const Context& ctx, const std::string& job, int64_t idx, const std::string& path, bool force,
                 const match::Result& r);
  // Puts back what applyItem did, newest first; the outcome is the item's state.
  void undoItem(const Context& ctx, const std::string& job, int64_t idx, bool force);
  // Waits while the machine is locked; false when ctx ended.
  bool waitUnlocked(const Context& ctx, const std::string& job, int64_t idx);
  // Waits for Resolume to answer again; false when ctx ended.
  bool waitResolume(const Context& ctx, const std::string& job, int64_t idx);
  // (proceed, skipped) for one cell under the live policy.
  std::pair<bool, bool> waitNotLive(const Context& ctx, const std::string& job, int64_t idx,
                                    const std::string& newPath, bool force, const match::Slot& cell,
                                    const std::string& policy);

 private:
  // Sleeps one re-check period on timing.pollClock; false when ctx ended first.
  bool pollWait(const Context& ctx, Duration d) const;

  struct SizeEntry {
    int64_t size = 0;
    bool ok = false;
    Clock::time_point at;
  };
  struct FpEntry {
    std::string fp;
    int64_t size = 0;
    int64_t mod = 0;
  };

  // fileSize and fingerprint for a path whose path key the caller already has.
  std::pair<int64_t, bool> sizeByKey(const std::string& key, const std::string& path);
  std::pair<std::string, int64_t> fingerprintByKey(const std::string& key, const std::string& path);

  Deps d_;
  Mutex fpMu_;
  // By path key; looked up for every group of the index while a file is placed.
  std::unordered_map<std::string, SizeEntry> sizeCache_ CUEBOLT_GUARDED_BY(fpMu_);
  std::map<std::string, FpEntry> fpCache_ CUEBOLT_GUARDED_BY(fpMu_);  // by path key
};

// The labels of the cells in order, each once.
std::vector<std::string> slotLabels(const std::vector<match::Slot>& slots);
// The candidates of an ambiguous result as items carry them.
std::vector<Cand> candidates(const match::Result& r);
// Whether every cell already holds this file; src is the origin's source path
// (empty on a receiver).
bool sameFile(const std::vector<match::Slot>& slots, const std::string& src, const FileSpec& file);
// The cells with layer and clip above 0, each cell once, first kept, order kept.
std::vector<match::Slot> dedupeSlots(const std::vector<match::Slot>& slots);
// Whether the first cell at (layer, clip) holds path.
bool slotHas(const std::vector<match::Slot>& slots, int layer, int clip, const std::string& path);

}  // namespace cuebolt::node
