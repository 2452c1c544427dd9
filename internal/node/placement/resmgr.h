#pragma once
// The node's manager of its Resolume: one per node object (the worker's own node
// and each embedded node of an agentless machine).
//
// OWNS AND TOUCHES. The manager owns the REST client, the live deck with its
// websocket watcher, the clip index and the Resolume status. Of its node it uses
// only its Deps: it reads the settings, writes log lines and status marks, tries
// the apply lock, starts its tasks among the node's tasks and tells its
// subscribers when Resolume comes online. It never reads or changes jobs, items or peers.
//
// ONLINE. A background loop ("resolume") asks Resolume for its product every few
// seconds; Resolume counts as online while that answers and the node uses
// Resolume at all. Coming online fires a signal every waitOnline waits on, calls
// the subscribers (onOnline) and starts the first scan; going offline kicks the
// websocket watcher.
//
// INDEX. The clip index of the composition is built by full scans over REST (one at
// a time; a caller that waited for a running scan gets its result) and by every
// composition the websocket delivers; between full builds it follows replacements,
// cleared cells and the cell changes the watcher reports.
//
// LOCKING: `mu_` guards the status, the index and the slots and is never held
// during a Resolume request; `scanMu_` is held for a whole scan; when `mu_` and the
// deck's own lock are both taken, `mu_` comes first (the deck's lock is private to
// it and taken in its own methods, so the compiler cannot check this one); `keysMu_`
// comes after `mu_` (checked). Log, hub and subscriber calls happen outside `mu_`. The apply lock is the callers': they hold it around
// each replacement or undo in Resolume; the manager only tries it, and a periodic
// rescan starts only while it is free.
//
// TASKS. The tasks the manager starts (scans, cell refreshes, timers) end with the
// node's cancellation and are joined by stop().
//
// FOLDER node/placement: Resolume: the manager, its clip index, the deck and clip
// replacement, and the placer (placer.h) that puts received files into cells.
// Both are built from the services they name (Deps) and include only common and
// hub; the jobs engine calls the placer, which sees items only through its port.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/locks.h"
#include "match/index.h"
#include "netx/ifaces.h"
#include "node/common/serving.h"
#include "node/common/taskset.h"
#include "resolume/client.h"
#include "resolume/clock.h"
#include "resolume/deck.h"
#include "resolume/replace.h"
#include "resolume/watcher.h"

namespace cuebolt::node {

class ConfigStore;
class Hub;
class Logger;
class NodeTasks;
struct Config;
struct Rule;

// There is no index and Resolume is not online.
inline constexpr ErrorId ErrNotConnected{"chưa kết nối được Resolume"};
Error notConnected();
// Resolume's answer for a thumbnail was no picture.
inline constexpr ErrorId ErrNoPicture{"không có ảnh"};

// The summary of the clip index.
struct IndexInfo {
  int layers = 0;
  int clips = 0;
  int files = 0;
  int64_t at = 0;  // Unix ms of the last full build; 0: none yet
  int64_t tookMs = 0;
  int64_t maxLayerMs = 0;
  bool scanning = false;
  int scanLayer = 0;
  int conflicts = 0;
  std::string err;
  bool live = false;
  static constexpr auto kFields = std::tuple{
      field("layers", &IndexInfo::layers),
      field("clips", &IndexInfo::clips),
      field("files", &IndexInfo::files),
      field("at", &IndexInfo::at),
      field("tookMs", &IndexInfo::tookMs),
      field("maxLayerMs", &IndexInfo::maxLayerMs),
      field("scanning", &IndexInfo::scanning),
      field("scanLayer", &IndexInfo::scanLayer),
      field("conflicts", &IndexInfo::conflicts),
      field("err", &IndexInfo::err, IfEmpty::Omit),
      field("live", &IndexInfo::live, IfEmpty::Omit),
  };
};

struct ResStatus {
  bool enabled = false;
  bool online = false;
  std::string product;
  std::string target;
  std::string err;
  IndexInfo index;
  int64_t requests = 0;
  int64_t lastMs = 0;
  int64_t maxMs = 0;
  std::string via;
  std::string viaIP;
  std::vector<std::string> hosts;  // set only with 2 or more
  std::optional<resolume::WatchStats> rt;
  static constexpr auto kFields = std::tuple{
      field("enabled", &ResStatus::enabled),
      field("online", &ResStatus::online),
      field("product", &ResStatus::product),
      field("target", &ResStatus::target),
      field("err", &ResStatus::err, IfEmpty::Omit),
      field("index", &ResStatus::index),
      field("requests", &ResStatus::requests),
      field("lastMs", &ResStatus::lastMs),
      field("maxMs", &ResStatus::maxMs),
      field("via", &ResStatus::via, IfEmpty::Omit),
      field("viaIP", &ResStatus::viaIP, IfEmpty::Omit),
      field("hosts", &ResStatus::hosts, IfEmpty::Omit),
      field("rt", &ResStatus::rt, IfEmpty::Omit),
  };
};

// The periods of the manager. Production uses the defaults; tests shorten them or
// drive them with a manual clock.
struct ResTiming {
  Duration passOnline = 4s;     // next online pass after a successful one
  Duration passOffline = 3s;    // after a failure, or while Resolume is not used
  Duration checkLimit = 5s;     // choosing among several hosts
  Duration productLimit = 4s;   // the online test
  Duration probeLimit = 3s;     // Probe's online test
  Duration firstScanStep = 1s;  // the first scan waits up to 10 of these for the websocket
  Duration probeScanDelay = 3s;
  Duration waitOnlineRound = 5s;
  Duration gateGap = 330ms;  // single-clip reads start at least this far apart
  // A cell refresh reads only once replacements have left Resolume alone this
  // long: files placed one after another do not queue behind the
  // refreshes of the cells placed before them. Reads that merely watch a cell, such
  // as those of an item waiting for its clip to go off air, hold no refresh back.
  Duration refreshYield = 800ms;
  Duration refreshFilled = 400ms;
  Duration refreshReplaced = 1500ms;
  Duration refreshCleared = 1200ms;
  Duration thumbTouch = 6s;
  Duration thumbGap = 120ms;   // from the end of one thumbnail fetch to the next
  Duration thumbLife = 15min;  // a cached thumbnail is fetched again after this
  Duration resolveRescanAge = 20s;
  Duration clipStateBackoff = 300ms;  // times the failed attempt's number
  Duration replaceBackoff = 500ms;    // times the failed attempt's number
};

// The resolution of a file name with the index it was made against.
struct Resolution {
  match::Result result;
  std::shared_ptr<const match::Index> index;
};

// A cell's state as Resolume reports it right now.
struct ClipNow {
  bool live = false;
  std::string path;
};

// What the item pipeline calls to place a received file: where its name goes, the
// cell as Resolume has it right now, and the replacement of a cell's file. Callers
// hold the apply lock around replace.
class Placement {
 public:
  virtual ~Placement() = default;
  virtual Resolution resolve(const Context& ctx, const std::string& name, const std::vector<Rule>& rules) = 0;
  virtual ClipNow clipState(const Context& ctx, int layer, int clip) = 0;
  virtual resolume::ReplaceResult replace(const Context& ctx, int layer, int clip, const std::string& newPath,
                                          const std::string& expectOld, const std::string& name,
                                          const std::string& stamp,
                                          const std::function<void(const resolume::ReplaceReport&)>& beforeChange = {}) = 0;
};

class ResMgr;

// Finds the share root of an agentless machine as its Resolume names it.
class ShareRootFinder {
 public:
  virtual ~ShareRootFinder() = default;
  // The root; empty when none is found. res is the manager that asks: its clip
  // paths are the evidence, and a root found is handed to it.
  virtual std::string find(const Context& ctx, ResMgr& res) = 0;
};

// The search of an agentless node for its share root (shares.h): it reads the
// settings, stores and logs the root it finds, hands it to the asking manager and
// tells found (may be empty), the node's host when one runs the node.
class ShareRootSearch final : public ShareRootFinder {
 public:
  ShareRootSearch(ConfigStore& cfg, Logger& log, std::function<void(const std::string& root)> found)
      : cfg_(cfg), log_(log), found_(std::move(found)) {}
  std::string find(const Context& ctx, ResMgr& res) override;

 private:
  ConfigStore& cfg_;
  Logger& log_;
  const std::function<void(const std::string& root)> found_;
};

class ResMgr final : public Placement {
 public:
  using IndexPtr = std::shared_ptr<const match::Index>;

  // What the manager uses of its node; every reference outlives the manager.
  struct Deps {
    ConfigStore& cfg;
    Logger& log;
    Hub& hub;  // status marks
    // Held by callers around every single clip replacement or undo in Resolume.
    Mutex& applyMu;
    // The node's tasks: every task the manager starts ends with their lifetime
    // context as it is when the task starts (a start of the node renews it), and an
    // unexpected fault is logged and ends that task only.
    NodeTasks& tasks;
    // The node's network interfaces: the link kind of the way to Resolume.
    const Interfaces& ifaces;
    // Finds the share root of an agentless machine; null: none is ever found.
    ShareRootFinder* shareRoot = nullptr;
  };

  // Builds and wires the manager from the node's configuration.
  explicit ResMgr(Deps d);
  ~ResMgr();
  ResMgr(const ResMgr&) = delete;
  ResMgr& operator=(const ResMgr&) = delete;

  // The online loop (task "resolume"); returns when ctx ends.
  void run(const Context& ctx);
  // The websocket deck watcher's loop (task "deck"); returns when ctx ends.
  void runWatcher(const Context& ctx);
  // Ends every task the manager started; they end with the node's cancellation.
  void stop();
  // Starts a scan under the node's cancellation and returns at once; a failure is
  // logged as a warning.
  void rescanInBackground();

  // Resolume is used and answered the last check.
  bool online() const;
  // Calls fn every time Resolume comes online, from the task that saw it, with no
  // lock of the manager held. The node's services subscribe while it is built.
  void onOnline(std::function<void()> fn);
  // Returns once online; throws the context's error when it ends first.
  void waitOnline(const Context& ctx);
  // One quick online check; true when Resolume answered.
  bool probe(const Context& ctx);
  ResStatus status() const;
  // Takes over changed settings: hosts and port, path map, use of Resolume.
  void reconfigure(const Config& c);
  // Restarts the websocket session (settings of the realtime mirror changed).
  void kickWatcher();
  bool samePath(std::string_view a, std::string_view b) const;

  // --- clip index ---
  IndexPtr scan(const Context& ctx);
  // The index when younger than maxAge (<= 0: any age); else a new scan when
  // online, the old index when offline, ErrNotConnected without one.
  IndexPtr index(const Context& ctx, Duration maxAge);
  std::vector<match::Slot> slots() const;
  Resolution resolve(const Context& ctx, const std::string& name, const std::vector<Rule>& rules) override;
  // The index when younger than maxAge, else a scan (maxAge 0: always a scan).
  IndexPtr rescan(const Context& ctx, Duration maxAge);
  std::optional<std::pair<int, int>> locate(int64_t clipID) const;
  // Bookkeeping after a successful replacement of a cell.
  void noteReplaced(int layer, int clip, const std::string& path, const std::string& name);
  // Empties a cell that still holds expect.
  void clear(const Context& ctx, int layer, int clip, const std::string& expect);
  // Books the next start of a single-clip read and waits for it.
  void gate(const Context& ctx);
  // The gate of a cell refresh: waits until no replacement is under way and none
  // has been for timing.refreshYield, then for the next free start of a read; it
  // books no start ahead, so a read booked through gate() meanwhile goes first.
  void gateAfterReplacements(const Context& ctx);
  ClipNow clipState(const Context& ctx, int layer, int clip) override;
  // Replaces a cell's file, up to three attempts; the result holds the last
  // attempt's report (when it read the cell) and its error (null on success).
  // beforeChange runs before every attempt's first request that may change the cell
  // (resolume::ReplaceOptions).
  resolume::ReplaceResult replace(const Context& ctx, int layer, int clip, const std::string& newPath,
                                  const std::string& expectOld, const std::string& name, const std::string& stamp,
                                  const std::function<void(const resolume::ReplaceReport&)>& beforeChange = {}) override;

  // --- thumbnails (thumbs.cpp) ---
  struct Picture {
    std::string data;
    std::string type;  // the type its bytes show
  };
  static constexpr size_t kThumbEntries = 1500;
  // The picture of a cell, cached under the cell, the file the index holds there
  // and the page's version token v. Throws ErrNotConnected while Resolume is
  // offline, ErrNoPicture when Resolume's answer is not a picture, the client's
  // error, or the context's error when it ends during the wait for a fetch.
  Picture thumb(const Context& ctx, int layer, int clip, const std::string& v);

  // --- live deck ---
  void deckLoaded();
  void deckChanged(const resolume::Change& ch);
  // Re-reads a cell after delay; a request for a cell already pending restarts its delay.
  void refreshSoon(int layer, int clip, Duration delay);
  void refreshClip(const Context& ctx, int layer, int clip);
  // The deck as pages and peers read it: the live mirror while it is current, else
  // a view of the last index build.
  resolume::DeckView deckView(uint64_t since, uint64_t shape) const;

  resolume::Client& client() { return c_; }
  resolume::Deck& deck() { return deck_; }
  resolume::Watcher& watcher() { return watcher_; }

  // Periods and the clock they run on; set before the node starts.
  ResTiming timing;
  void useClock(resolume::WaitClock* time);
  // The share root of an agentless machine as Resolume sees it (Deps::shareRoot);
  // empty when none is found.
  std::string detectRemoteDir(const Context& ctx);

 private:
  bool setOnline(bool on, const std::string& product, const std::string& reason);
  void switched(const std::string& oldHost, const std::string& newHost);
  void updateVia();
  bool idleForScan();
  void pass(const Context& ctx, Duration& next);
  void firstScan(const Context& ctx, bool noRealtime);
  void periodicRescan(const Context& ctx, const Config& c);
  void setIndexLocked(std::vector<match::Slot> slots, int layers, Duration took, int64_t maxLayerMs)
      CUEBOLT_REQUIRES(mu_);
  // Marks the index for a rebuild from the slots after the cell at layer and clip
  // changed; the next reader makes it. A replacement changes one cell, and a
  // composition of thousands of cells is not regrouped for each of the cells one
  // file goes to.
  void rebuildLocked(int layer, int clip) CUEBOLT_REQUIRES(mu_);
  // Notes a changed cell for the next patch of the index.
  void noteChangedLocked(int layer, int clip) CUEBOLT_REQUIRES(mu_);
  // Past this many changed cells, building the index anew is cheaper than patching.
  size_t patchLimitLocked() const CUEBOLT_REQUIRES_SHARED(mu_) { return slots_.size() / 8 + 16; }
  // The index with every slot change in it; takes mu_ itself.
  IndexPtr freshIndex() CUEBOLT_EXCLUDES(mu_);
  // Builds an index of the slots with the keys of the last build at hand.
  IndexPtr build(const std::vector<match::Slot>& slots);
  void findShare();
  void go(const std::string& name, std::function<void(const Context&)> fn);
  bool nap(const Context& ctx, Duration d);
  Clock::time_point now() const { return time_->now(); }

  const Deps d_;
  resolume::WaitClock* time_ = &resolume::steadyClock();
  mutable resolume::Client c_;  // stats() is not const

  mutable SharedMutex mu_;
  ResStatus st_ CUEBOLT_GUARDED_BY(mu_);
  IndexPtr ix_ CUEBOLT_GUARDED_BY(mu_);
  bool ixStale_ CUEBOLT_GUARDED_BY(mu_) = false;   // slots_ changed since ix_ was built from them
  uint64_t slotsVer_ CUEBOLT_GUARDED_BY(mu_) = 0;  // changes of slots_
  std::vector<match::Slot> slots_ CUEBOLT_GUARDED_BY(mu_);
  // Cells of slots_ changed since ix_ was made of them, on-air toggles included: a
  // few are patched into ix_ rather than building it again.
  std::vector<std::pair<int, int>> changed_ CUEBOLT_GUARDED_BY(mu_);
  std::map<int64_t, std::pair<int, int>> byID_ CUEBOLT_GUARDED_BY(mu_);
  Clock::time_point lastScan_ CUEBOLT_GUARDED_BY(mu_){};
  int64_t lastScanMs_ CUEBOLT_GUARDED_BY(mu_) = 0;  // lastScan_ as Unix ms, for deck versions
  uint64_t builds_ CUEBOLT_GUARDED_BY(mu_) = 0;     // full builds so far
  bool wsIndexed_ CUEBOLT_GUARDED_BY(mu_) = false;

  // The keys of the cells of the last build; held for a whole build.
  Mutex keysMu_ CUEBOLT_ACQUIRED_AFTER(mu_);
  match::KeyCache keys_ CUEBOLT_GUARDED_BY(keysMu_);

  Gate scanMu_{1};  // held for a whole scan; waiting for it honours the caller's cancellation

  Mutex gateMu_;
  std::condition_variable gateCv_;  // busy_ changed
  Clock::time_point gateNext_ CUEBOLT_GUARDED_BY(gateMu_){};
  int busy_ CUEBOLT_GUARDED_BY(gateMu_) = 0;                   // replacements under way
  Clock::time_point quietFrom_ CUEBOLT_GUARDED_BY(gateMu_){};  // when refreshes may read again after the last one
  uint64_t gateGen_ CUEBOLT_GUARDED_BY(gateMu_) = 0;           // rises with every change of busy_
  void busyBegin();
  void busyEnd();
  // Marks a replacement's work with Resolume as under way for its lifetime.
  struct Busy {
    ResMgr& m;
    explicit Busy(ResMgr& mgr) : m(mgr) { m.busyBegin(); }
    ~Busy() { m.busyEnd(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  };

  // the online signal: a generation that rises on every change to online
  Mutex onlineMu_;
  std::condition_variable onlineCv_;
  uint64_t onlineGen_ CUEBOLT_GUARDED_BY(onlineMu_) = 0;
  std::vector<std::function<void()>> onOnline_ CUEBOLT_GUARDED_BY(onlineMu_);

  // live part
  resolume::Deck deck_;
  resolume::Watcher watcher_;
  Mutex pendMu_;
  std::condition_variable pendCv_;
  std::map<std::pair<int, int>, Clock::time_point> pending_ CUEBOLT_GUARDED_BY(pendMu_);  // cell -> when to read

  std::atomic<bool> shareBusy_{false};

  struct ThumbEntry {
    Picture pic;
    Clock::time_point at;
  };
  // thumbMu_ is never held during a fetch
  Mutex thumbMu_;
  std::map<std::string, ThumbEntry> thumbs_ CUEBOLT_GUARDED_BY(thumbMu_);
  Clock::time_point thumbNext_ CUEBOLT_GUARDED_BY(thumbMu_){};  // the earliest start of the next fetch
  Gate thumbTurn_{1};              // held by the one fetch under way and its wait

  TaskSet tasks_;  // last: joined first
};

}  // namespace cuebolt::node
