// The Resolume manager's clip index: full scans, reading the index with its age
// rules, resolving names, and the operations on single clips (paced reads,
// replacement with retries, clearing, the bookkeeping after a change).
#include <fmt/format.h>

#include <utility>

#include "base/files.h"
#include "base/locks.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/hub/hub.h"
#include "node/placement/resmgr.h"
#include "node/shares/shares.h"
#include "resolume/errors.h"
#include "resolume/scan.h"

namespace cuebolt::node {

namespace {

// Holds a snapshot of the deck's cells together with the search index built from it, and hands
// that index out by shared pointer. A scan replaces cells, index and id map in one step through
// setIndexLocked, while a change to a single cell edits the cells and joins a change list. Readers
// come in through freshIndex, which patches the listed cells into the index or builds it anew. mu_
// guards all of this, scanMu_ queues the scans, and gateMu_ paces the reads of single clips around
// replacements.
int64_t toMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// keys_ is carried over from one build to the next, so builds take turns on keysMu_.
// setIndexLocked gets here while holding mu_, which fixes the lock order: mu_ first, then keysMu_.
ResMgr::IndexPtr ResMgr::build(const std::vector<match::Slot>& slots) {
  MutexLock g(keysMu_);
  return match::buildIndex(slots, &keys_);
}

// The caller holds mu_ for writing. The new cells already contain whatever the change list was
// waiting to patch in, so the list is emptied together with the stale mark.
void ResMgr::setIndexLocked(std::vector<match::Slot> slots, int layers, Duration took, int64_t maxLayerMs) {
  auto ix = build(slots);
  std::map<int64_t, std::pair<int, int>> byID;
  // Clips with id 0 cannot be looked up by id and stay out of the map; if an id repeats, the last
  // cell wins.
  for (auto& s : slots)
    if (s.clipId != 0) byID[s.clipId] = {s.layer, s.clip};
  IndexInfo info;
  info.layers = layers;
  info.clips = static_cast<int>(slots.size());
  info.files = static_cast<int>(ix->groups().size());
  info.at = nowMs();
  info.tookMs = toMs(took);
  info.maxLayerMs = maxLayerMs;
  info.conflicts = static_cast<int>(ix->conflicts().size());
  info.live = deck_.live();
  ix_ = std::move(ix);
  ixStale_ = false;
  changed_.clear();
  ++slotsVer_;
  slots_ = std::move(slots);
  byID_ = std::move(byID);
  lastScan_ = now();
  lastScanMs_ = info.at;
  // Callers queued in scan compare this count to learn that a build finished while they waited.
  ++builds_;
  st_.index = info;
}

// Used when the index must not be read again before this cell is brought up to date.
// noteChangedLocked alone leaves the index usable and only remembers the cell for the next patch.
void ResMgr::rebuildLocked(int layer, int clip) {
  noteChangedLocked(layer, clip);
  ixStale_ = true;
  ++slotsVer_;
}

// With a limit of 3, a fourth cell is still stored, which already makes the list too long for
// freshIndex to patch; a fifth is not stored and marks the index stale instead.
void ResMgr::noteChangedLocked(int layer, int clip) {
  if (changed_.size() <= patchLimitLocked()) {
    changed_.emplace_back(layer, clip);
    return;
  }
  // Too many to patch: the next reader builds anew, and the list stops growing.
  ixStale_ = true;
  ++slotsVer_;
}

// The result is null when nothing has been indexed yet or reconfigure dropped the index, so
// callers have to check it.
ResMgr::IndexPtr ResMgr::freshIndex() {
  {
    ReaderLock g(mu_);
    if (!ixStale_) return ix_;
  }
  std::vector<match::Slot> slots;
  uint64_t ver = 0;
  size_t changes = 0;
  {
    WriterLock g(mu_);
    if (!ixStale_) return ix_;
    // A few changed cells are patched in at once: in place when no reader holds the
    // index, which costs about what the changed groups hold.
    if (ix_ && changed_.size() <= patchLimitLocked() && match::patchIndex(ix_, slots_, changed_)) {
      changed_.clear();
      ixStale_ = false;
      return ix_;
    }
    // Cells, version and list length are copied under one lock, so that the later checks can tell
    // exactly which changes this build contains.
    slots = slots_;
    ver = slotsVer_;
    changes = changed_.size();
  }
  // Built outside the lock: readers of the status and the slots are not held up.
  IndexPtr ix = build(slots);
  IndexPtr old;  // freed after the lock
  WriterLock g(mu_);
  if (!ixStale_) return ix_;
  // Slots changed meanwhile: this build is still newer than the stored index, and
  // the next reader builds again.
  if (slotsVer_ != ver) return ix;
  // If 3 changes were listed at the copy and 5 are listed now, the first 3 are in this build and
  // go; the other 2 wait for the next patch.
  old = std::exchange(ix_, ix);
  ixStale_ = false;
  // On-air toggles since the copy are changes to the new index.
  changed_.erase(changed_.begin(), changed_.begin() + static_cast<std::ptrdiff_t>(changes));
  return ix;
}

// Callers that arrive during a scan share its result: one that read builds_ as 4 and finds 5 after
// the wait returns that index without asking Resolume again.
ResMgr::IndexPtr ResMgr::scan(const Context& ctx) {
  uint64_t startBuilds;
  {
    ReaderLock g(mu_);
    startBuilds = builds_;
  }
  auto start = now();
  if (!scanMu_.acquire(ctx)) throw ctx.err();
  Gate::Slot scanLock(&scanMu_);
  bool done = false;
  {
    // A build finished while this caller waited for the running scan: use it.
    ReaderLock g(mu_);
    // The count alone is not enough, since reconfigure may have dropped the index after that
    // build.
    done = ix_ && builds_ != startBuilds;
  }
  if (done) return freshIndex();
  // Asked only after the wait for the gate, during which the connection may have gone.
  if (!online()) throw notConnected();
  {
    WriterLock g(mu_);
    st_.index.scanning = true;
    st_.index.scanLayer = 0;
    st_.index.err.clear();
  }
  d_.hub.status();
  resolume::ScanResult res;
  try {
    res = c_.scan(ctx.withTimeout(300s), [this](int layer) {
      {
        WriterLock g(mu_);
        st_.index.scanLayer = layer;
      }
      d_.hub.statusQuiet();
    });
  } catch (const std::exception& e) {
    {
      WriterLock g(mu_);
      st_.index.scanning = false;
      st_.index.err = errorText(e);
    }
    d_.hub.status();
    throw;
  }
  IndexPtr ix;
  int clips = res.clips;
  int64_t slowest = res.maxLayerMs;
  int layers = res.layers;
  Duration took = std::chrono::duration_cast<Duration>(res.took);
  // Without a duration from the client the time is measured here; it then includes the wait for
  // the gate.
  if (took <= Duration::zero()) took = now() - start;
  {
    WriterLock g(mu_);
    st_.index.scanning = false;
    setIndexLocked(std::move(res.slots), layers, took, slowest);
    ix = ix_;
  }
  d_.log.infof("quét deck Resolume: {} layer, {} clip, {} file ({:.1f} s, layer chậm nhất {} ms)", layers, clips,
                 ix->groups().size(), std::chrono::duration<double>(took).count(), slowest);
  d_.hub.status();
  // Runs after the cells are stored, because the search for the share root works on their clip
  // paths.
  findShare();
  return ix;
}

// A maxAge of zero or less accepts an index of any age. Patching cells in does not make it
// younger, as the age counts from the last full build. When it is too old and Resolume is online,
// a failing scan throws even though an older index exists.
ResMgr::IndexPtr ResMgr::index(const Context& ctx, Duration maxAge) {
  IndexPtr ix;
  Clock::time_point at;
  ix = freshIndex();
  {
    ReaderLock g(mu_);
    at = lastScan_;
  }
  if (ix && (maxAge <= Duration::zero() || now() - at < maxAge)) return ix;
  if (online()) return scan(ctx);
  if (ix) return ix;  // stale but usable
  throw notConnected();
}

std::vector<match::Slot> ResMgr::slots() const {
  ReaderLock g(mu_);
  return slots_;
}

// The first try uses the index at whatever age it has. Only a "none" result leads to a scan, and
// only when the last one is older than resolveRescanAge, so a run of unknown names does not scan
// the deck each time.
Resolution ResMgr::resolve(const Context& ctx, const std::string& name, const std::vector<Rule>& rules) {
  std::vector<match::Rule> mrules;
  mrules.reserve(rules.size());
  for (auto& r : rules) mrules.push_back({r.key, r.layer, r.clip});
  Resolution out;
  out.index = index(ctx, Duration::zero());
  out.result = match::resolve(out.index.get(), name, mrules);
  if (out.result.kind != "none" || !online()) return out;
  Clock::time_point at;
  {
    ReaderLock g(mu_);
    at = lastScan_;
  }
  if (now() - at <= timing.resolveRescanAge) return out;
  try {
    auto ix = scan(ctx);
    out.result = match::resolve(ix.get(), name, mrules);
    out.index = ix;
  } catch (const Error&) {
    // the first result stands
  }
  return out;
}

// Stricter than index: a maxAge of zero asks for a scan, and being offline throws instead of
// falling back to the old index.
ResMgr::IndexPtr ResMgr::rescan(const Context& ctx, Duration maxAge) {
  bool young = false;
  {
    ReaderLock g(mu_);
    young = ix_ && now() - lastScan_ < maxAge;
  }
  if (young) return freshIndex();
  return scan(ctx);
}

std::optional<std::pair<int, int>> ResMgr::locate(int64_t clipID) const {
  ReaderLock g(mu_);
  auto it = byID_.find(clipID);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

// Records the new file at once, so that lookups see it before refreshSoon has read the cell back.
// A cell the snapshot does not know is appended.
void ResMgr::noteReplaced(int layer, int clip, const std::string& path, const std::string& nameIn) {
  std::string name = nameIn.empty() ? match::stem(match::baseName(path)) : nameIn;
  {
    WriterLock g(mu_);
    bool found = false;
    for (auto& s : slots_) {
      if (s.layer != layer || s.clip != clip) continue;
      s.path = path;
      s.name = name;
      found = true;
    }
    if (!found) {
      match::Slot s;
      s.layer = layer;
      s.clip = clip;
      s.path = path;
      s.name = name;
      slots_.push_back(std::move(s));
    }
    rebuildLocked(layer, clip);
    // mu_ before the deck's own lock, as everywhere.
    deck_.update(layer, clip, name, path, "f", "");
  }
  refreshSoon(layer, clip, timing.refreshReplaced);
  // Resolume draws the new clip's picture a moment later: tell pages then.
  go("thumbnail", [this, layer, clip](const Context& ctx) {
    if (!nap(ctx, timing.thumbTouch)) return;
    if (online()) deck_.touch(layer, clip, "");
  });
}

// Each caller reserves its turn under the lock and sleeps outside it. With a gap of 50 ms, three
// callers arriving together wait 0, 50 and 100 ms.
void ResMgr::gate(const Context& ctx) {
  Duration wait;
  {
    MutexLock g(gateMu_);
    auto t = now();
    // Idle time earns no credit: a turn in the past moves up to now, so a burst after a pause is
    // still spaced out.
    if (gateNext_ < t) gateNext_ = t;
    wait = gateNext_ - t;
    gateNext_ += std::chrono::duration_cast<Clock::duration>(timing.gateGap);
  }
  if (wait > Duration::zero() && !nap(ctx, wait)) throw ctx.err();
}

void ResMgr::busyBegin() {
  MutexLock g(gateMu_);
  ++busy_;
  ++gateGen_;
}

void ResMgr::busyEnd() {
  MutexLock g(gateMu_);
  --busy_;
  quietFrom_ = now() + std::chrono::duration_cast<Clock::duration>(timing.refreshYield);
  ++gateGen_;
  gateCv_.notify_all();
}

// Reserves nothing while it waits, unlike gate, so replacements and gate callers keep going ahead
// of it. It takes a turn only once no replacement runs, the quiet time after the last one is over
// and the next turn is due.
void ResMgr::gateAfterReplacements(const Context& ctx) {
  UniqueLock lk(gateMu_);
  for (;;) {
    auto t = now();
    if (busy_ == 0 && quietFrom_ <= t && gateNext_ <= t) {
      gateNext_ = t + std::chrono::duration_cast<Clock::duration>(timing.gateGap);
      return;
    }
    // While a replacement is under way its end wakes this wait; the period only
    // bounds it.
    Duration wait = busy_ > 0 ? timing.refreshYield : std::max(quietFrom_, gateNext_) - t;
    // Read under the lock that the wait releases, so a busyEnd in between changes the number and
    // is not missed.
    const uint64_t gen = gateGen_;
    time_->waitFor(ctx, lk.native(), gateCv_, wait,
                   [&]() CUEBOLT_REQUIRES(gateMu_) { return ctx.done() || gateGen_ != gen; });
    if (ctx.done()) throw ctx.err();
  }
}

void ResMgr::rescanInBackground() {
  go("rescan", [this](const Context& ctx) {
    try {
      scan(ctx);
    } catch (const Error& e) {
      d_.log.warnf("quét lại lỗi: {}", e.text());
    }
  });
}

std::string ShareRootSearch::find(const Context& ctx, ResMgr& res) {
  return node::detectRemoteDir(
      ctx, RemoteDirSearch{
               .config = [this] { return cfg_.get(); },
               .clipPaths =
                   [&res] {
                     std::vector<std::string> paths;
                     for (const auto& s : res.slots()) paths.push_back(s.path);
                     return paths;
                   },
               .store = [this](const std::string& root) { cfg_.update([&](Config& c) { c.shareRemote = root; }); },
               .info = [this](const std::string& msg) { log_.add(LogLevel::Info, msg); },
               .reconfigure = [this, &res] { res.reconfigure(cfg_.get()); },
               .found = found_,
           });
}

std::string ResMgr::detectRemoteDir(const Context& ctx) {
  return d_.shareRoot ? d_.shareRoot->find(ctx, *this) : std::string();
}

void ResMgr::findShare() {
  if (!d_.shareRoot) return;
  Config cfg = d_.cfg.get();
  if (!cfg.agentless || !cfg.shareRemote.empty()) return;
  bool expected = false;
  // One search at a time: a scan that ends while a search runs starts no second one. The guard
  // object in the task clears the flag even when the search throws.
  if (!shareBusy_.compare_exchange_strong(expected, true)) return;
  go("share", [this](const Context& ctx) {
    struct Clear {
      std::atomic<bool>& f;
      ~Clear() { f = false; }
    } clear{shareBusy_};
    detectRemoteDir(ctx);
  });
}

}  // namespace cuebolt::node
