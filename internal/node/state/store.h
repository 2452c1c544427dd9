#pragma once
// The job store: every job this node made or accepted, what it knows of every item
// of every target, its own work records and, on the origin, the source paths. It
// lives in memory and is saved to jobs.json in the configuration folder.
//
// LOCKING: `mu_` makes each operation atomic and is held for its whole run; no
// operation does input or output under it. The functions given to with, read,
// setItem, workOf and each run under `mu_` on the stored value itself: they must not
// call the store and must not wait on anything. `saveMu_` keeps whole saves one
// after the other and is always taken first; `journalMu_` (JOURNAL below) comes
// between the two.
//
// SNAPSHOTS: a job (its origin, targets, routes and file list) is handed out as a
// shared, immutable snapshot: reading it never copies its files, and a holder keeps
// its snapshot however the stored job changes later. A snapshot is made once after
// each change of the job itself (with), never for a change of an item or a work
// record. A save takes the jobs as snapshots and their item lists as copies under
// `mu_`, and turns them into JSON and writes them without it.
//
// JOURNAL: an undo record (the cells a file was put into, Work::applied) must be on
// disk before the next cell is touched, and a file goes into its cells one after the
// other: writing the whole store each time would cost what every job holds. So such a
// change is appended to the journal beside jobs.json as one line, and synced: a cell
// added at position `at` of the item's list, or the whole new list (a clear). Loading
// reads jobs.json, then the journal's lines in order: a whole list replaces the
// item's, a cell is added only where the list holds exactly `at` cells. So reading
// again lines that jobs.json already holds ends at the same lists (a cell already
// there is not added twice; from a whole list on, the lines repeat what happened),
// and as each line begins with a line break, a line cut short by a crash spoils only
// itself. This holds only while every change of `applied` goes through the journal.
// The same goes for the two other fields that say what Resolume may hold: the intent
// (`intent`, a line carries the new one or null) and the undo mark (`undoing`); a
// line carries only the fields its change altered. So does the received file (its
// `localPath` and `verified`, together): a file saved whole under its name is known
// after any crash, and never received a second time beside itself. And an own item that ends up in
// a finished phase is journalled too (`node` and `item`, the whole state), so a
// finished or undone item is never found at work again after a crash, whichever of
// jobs.json and the journal was written last: loading takes an item's line only when
// its `seq` is above the stored one, so the order of item lines does not matter. A
// change of both (the end of an undo) is one line: either both reach the disk or
// neither. Older readers of the journal know only `add` and `applied`, and pass the
// other lines over.
// The lines are numbered in memory: a whole save notes the last number its snapshot
// holds and, once jobs.json is written, writes the journal again with only the later
// lines (removes it when none is left). The journal stays open between its lines and
// syncs, and is opened again after a save wrote or removed it. `journalMu_` keeps the journal's writes in
// the order of their changes; the journal is written under it, never under `mu_`.
// Changes of work records take it before `mu_`, so their lines are in the order of
// the changes; an item line (its state numbered under `mu_`) is appended after,
// which its `seq` makes harmless.
//
// ITEM LISTS: a node's item list, once written through the store, has exactly one
// entry per file of the job (entries never written have an empty phase and seq 0).
// Only the item's own node raises its `seq`; a state received from a peer replaces the
// stored one when the stored one is an origin's placeholder, has `seq` 0, or has a
// lower `seq` (bounds on what a peer may send: merge).
//
// FINISHED ITEMS: once an item of this node is in a finished phase, setItem never
// puts it back into a working one; only reopen (a command that restarts the item)
// lets the next change do so. And a change made by an item task whose cancellation
// has fired is dropped: the task was stopped, and whoever stopped it (a command, a
// restart, the node's stop) owns the item's state from then on. Both rules are
// checked under `mu_`, in the same holding as the write, so no late or stale writer
// can slip in between the check and the change.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/locks.h"
#include "node/common/itemport.h"
#include "node/common/records.h"

namespace cuebolt::node {

class Store {
 public:
  // The soft limit on stored jobs: the newest 60 always stay, older ones only while
  // they are active and the store holds no more than twice as many. The job being
  // added always stays, and a job nothing is known of yet counts as active.
  static constexpr size_t kMax = 60;

  // Loads jobs.json from the configuration folder. A missing or unreadable file, or
  // one that is no JSON array, gives an empty store; of an array, every element that
  // reads as a job record with an id is kept (a later one of the same id wins) and
  // the others are passed over. `now` gives Unix milliseconds.
  explicit Store(const fs::path& configDir, std::function<int64_t()> now = nowMs);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a new record unless its id is stored (then false, nothing changes), sets
  // its `seen` to now, and prunes other records; true means the record is stored.
  bool add(JobRec rec) CUEBOLT_EXCLUDES(mu_);
  // As add, for a job another node offers, which is refused (false, `full` set)
  // while twice kMax stored jobs are active: any node of the group can offer, and
  // its offers must not make room by deleting jobs that are still running here.
  bool addOffered(JobRec rec, bool& full) CUEBOLT_EXCLUDES(mu_);
  // Runs fn on the stored record and marks the store changed; false when not stored.
  // The job's next snapshot is made anew: use read for a look that changes nothing.
  bool with(const std::string& id, const std::function<void(JobRec&)>& fn) CUEBOLT_EXCLUDES(mu_);
  // Runs fn on the stored record, reading only; false when not stored.
  bool read(const std::string& id, const std::function<void(const JobRec&)>& fn) const CUEBOLT_EXCLUDES(mu_);
  bool has(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  // The job as it is stored now (a shared snapshot, see above); null when not stored.
  JobPtr jobCopy(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  // The stored SHA-256 of a file ("" while not known); nothing when the job or the
  // index is not there. Reading only: the store stays unchanged.
  std::optional<std::string> fileHash(const std::string& id, int64_t idx) const CUEBOLT_EXCLUDES(mu_);

  // Changes an item of this node: `parked` cleared, fn, then `seq` + 1 and `at` = now
  // (an item stays parked only while the change that parked it is its last). The
  // result is a copy of the new item; nothing when the job is not stored, the index
  // is outside its file list, or the change is refused by the rules of finished
  // items above (`writer` is the cancellation of the item task that makes the
  // change, null for a change made outside any item task).
  std::optional<Item> setItem(const std::string& job, const std::string& node, int64_t idx, const ItemFn& fn,
                              const Context* writer = nullptr);
  // Lets the next change of the item leave its finished phase (the item is restarted).
  void reopen(const std::string& job, const std::string& node, int64_t idx) CUEBOLT_EXCLUDES(mu_);
  // Writes an origin's placeholder for a target's item, unless the target already
  // reported a state of its own there (Seq > 0 and not a placeholder).
  bool placeholder(const std::string& job, const std::string& node, int64_t idx, const std::string& phase,
                   const std::string& msg);
  // Sequence numbers as their owners make them: one step per change, and a jump of
  // kRestartSeqStep for every item with a number at each start of the node.
  static constexpr uint64_t kRestartSeqStep = 1'000'000;
  // No node reaches this: it would take billions of restarts. It is also the last
  // whole number the pages' JavaScript reads exactly.
  static constexpr uint64_t kMaxSeq = (uint64_t{1} << 53) - 1;
  // How far a stored state may be ahead of what its owner reports now. A genuine
  // state trails the newest one stored only when it was sent before it and arrived
  // after it; in between, its owner made a few changes, or at worst restarted
  // (one kRestartSeqStep). A stored state further ahead was not made by the owner:
  // it was forged in its name, and the owner's report replaces it, so a forgery
  // lasts at most until the owner's next report (and holds off one only for
  // states no more than this far ahead).
  static constexpr uint64_t kMaxSeqAhead = 2 * kRestartSeqStep;

  // Takes in an item state received from a peer (rule above); true when stored. A
  // state with `seq` above kMaxSeq is refused; a stored state more than kMaxSeqAhead
  // ahead of the received one is replaced.
  bool merge(const std::string& job, const std::string& node, int64_t idx, Item item) CUEBOLT_EXCLUDES(mu_);
  std::optional<Item> getItem(const std::string& job, const std::string& node, int64_t idx) const CUEBOLT_EXCLUDES(mu_);

  // Runs fn on the work record of a file, making the work list and the record when
  // missing; marks the store changed. False when the job or index is not there.
  bool workOf(const std::string& job, int64_t idx, const WorkFn& fn) CUEBOLT_EXCLUDES(mu_);

  // Runs fn on the work record of a file of this node, as workOf, and makes the
  // change of its journalled fields (applied, intent, undoing, the received file) durable before
  // returning, through the journal (above). False when the job or index is not
  // there. Throws the journal write's error; the change then stays in memory and
  // reaches disk with the next save.
  bool workDurably(const std::string& job, int64_t idx, const WorkFn& fn) CUEBOLT_EXCLUDES(mu_);
  // Add a cell to, or clear, the undo record of a file of this node (workDurably).
  bool addApplied(const std::string& job, int64_t idx, const AppliedSlot& cell) CUEBOLT_EXCLUDES(mu_);
  bool clearApplied(const std::string& job, int64_t idx) CUEBOLT_EXCLUDES(mu_);
  // Changes the work record (as workDurably) and an item of this node (as setItem)
  // in one journal line: on disk together, before returning. The work change is
  // made even when the item change is refused. The result is the new item, as
  // setItem's; a failed journal write is not thrown (the next save writes both).
  std::optional<Item> setItemAndWork(const std::string& job, const std::string& node, int64_t idx,
                                     const WorkFn& work, const ItemFn& fn, const Context* writer = nullptr);

  struct Source {
    std::string path;
    FileSpec file;
  };
  // On the origin: the local source of a file.
  std::optional<Source> srcPath(const std::string& job, int64_t idx) const CUEBOLT_EXCLUDES(mu_);

  // Jobs newest first, cut to `limit` when 0 < limit < their number; `mine` is set
  // where the job's origin is `asker`.
  std::vector<JobView> views(const std::string& asker, int64_t limit) const CUEBOLT_EXCLUDES(mu_);
  std::optional<JobView> view(const std::string& job, const std::string& asker) const CUEBOLT_EXCLUDES(mu_);

  // Runs fn on every record, in no fixed order; reading only.
  void each(const std::function<void(const JobRec&)>& fn) const CUEBOLT_EXCLUDES(mu_);
  void remove(const std::string& id) CUEBOLT_EXCLUDES(mu_);

  // Writes jobs.json (atomically, mode 0600: it is private to the node) when
  // something changed since the last save, then drops from the journal what it now
  // holds. Throws the write's error; the same content is then written again only
  // after the next change.
  void save() CUEBOLT_EXCLUDES(mu_);

  const fs::path& path() const { return path_; }
  const fs::path& journalPath() const { return journalPath_; }
  // Runs fn before each sync of the journal to the drive (tests watch the syncs).
  void onJournalSync(std::function<void()> fn) CUEBOLT_EXCLUDES(mu_);

 private:
  JobRec* findLocked(const std::string& id) CUEBOLT_REQUIRES(mu_);
  const JobRec* findLocked(const std::string& id) const CUEBOLT_REQUIRES(mu_);
  // The work record of a job's file, made when missing; none for an unknown job or file.
  Work* workAtLocked(const std::string& job, int64_t idx) CUEBOLT_REQUIRES(mu_);
  // The job's item list of node, sized to the job's files; nullptr for a bad index.
  std::vector<Item>* itemsLocked(const std::string& job, const std::string& node, int64_t idx) CUEBOLT_REQUIRES(mu_);
  // Takes mu_ itself.
  bool insert(JobRec rec, bool offered, bool& full) CUEBOLT_EXCLUDES(mu_);
  void pruneLocked(const std::string& keep) CUEBOLT_REQUIRES(mu_);
  // The stored job's snapshot, made when the job changed since the last one.
  JobPtr snapLocked(const std::string& id, const JobRec& r) const CUEBOLT_REQUIRES(mu_);
  // The change of setItem, under `mu_`; nothing when refused or not there.
  std::optional<Item> setItemLocked(const std::string& job, const std::string& node, int64_t idx, const ItemFn& fn,
                                    const Context* writer) CUEBOLT_REQUIRES(mu_);
  // Changes the work record and, when item is set, the item, and appends the line
  // that says so. found: the job and index are there.
  std::optional<Item> journalChange(const std::string& job, int64_t idx, const WorkFn& work,
                                    const std::string* node, const ItemFn* item, const Context* writer,
                                    bool& found);
  // Appends a line numbered num (under journalMu_) and keeps it for the trim; the
  // line is on the drive once syncJournal of the returned ticket has returned.
  uint64_t appendLineLocked(uint64_t num, std::string text) CUEBOLT_REQUIRES(journalMu_);
  // Makes every line up to `ticket` durable, without journalMu_. One sync covers
  // every line written before it began: changes made at once (items of a job that
  // end together) wait for one sync rather than each for its own in turn. Throws
  // the sync's error.
  void syncJournal(uint64_t ticket) CUEBOLT_EXCLUDES(journalMu_, syncMu_);
  // Sets the undo records the journal's lines give, in order (construction only).
  void replayJournal();
  // Keeps only the journal's lines after `upto` (on disk too), after a save.
  void trimJournal(uint64_t upto);

  // constant after construction
  const fs::path path_;
  const fs::path journalPath_;
  const std::function<int64_t()> now_;

  Mutex saveMu_ CUEBOLT_ACQUIRED_BEFORE(journalMu_, mu_);  // serialises whole saves
  Mutex journalMu_ CUEBOLT_ACQUIRED_BEFORE(mu_);           // keeps the journal's writes in order
  std::vector<std::pair<uint64_t, std::string>> journal_
      CUEBOLT_GUARDED_BY(journalMu_);                          // lines since the last save, by number
  bool journalOnDisk_ CUEBOLT_GUARDED_BY(journalMu_) = false;  // the file may exist
  // The journal as the lines are appended to it, open from the first line after the
  // start or a trim until the next trim replaces or removes the file. Shared with a
  // sync that runs meanwhile, which may still flush the file it had.
  std::shared_ptr<AppendFile> journalFile_ CUEBOLT_GUARDED_BY(journalMu_);
  // The journal's syncs (never held while waiting for journalMu_).
  Mutex syncMu_ CUEBOLT_ACQUIRED_AFTER(journalMu_);
  std::condition_variable syncCv_;
  uint64_t written_ = 0;  // tickets of the lines written so far
  uint64_t synced_ = 0;   // every line up to this ticket is on the drive
  bool syncing_ = false;
  std::function<void()> syncHook_ CUEBOLT_GUARDED_BY(syncMu_);
  mutable Mutex mu_;
  std::map<std::string, JobRec> jobs_ CUEBOLT_GUARDED_BY(mu_);
  mutable std::map<std::string, JobPtr> snaps_
      CUEBOLT_GUARDED_BY(mu_);                          // by job id; missing: none made since the last change
  std::set<ItemKey> reopened_ CUEBOLT_GUARDED_BY(mu_);  // finished items whose next change may leave that phase
  bool dirty_ CUEBOLT_GUARDED_BY(mu_) = false;
  uint64_t journalSeq_ CUEBOLT_GUARDED_BY(mu_) = 0;  // the number of the last journal line
};

// The standard item setter: sets the phase and message, clears the wait flag, and
// clears the speed unless the phase is "downloading" or "verifying".
ItemFn phase(std::string phase, std::string msg);

// This node's own items. Every change goes through setItem, and when the store takes
// it, it is announced through `changed` (for the pages and the peers), whether or not
// the change altered anything. The node wires `changed` to its hub and its sync
// queue; `selfId` reads the node's id at each call. A change made on a thread that
// runs an item task (see TaskWriter) is made as that task's.
class OwnItems {
 public:
  using Changed = std::function<void(const ItemKey&, const Item&)>;
  OwnItems(Store& store, std::function<std::string()> selfId, Changed changed)
      : store_(store), selfId_(std::move(selfId)), changed_(std::move(changed)) {}

  void setSelf(const std::string& job, int64_t idx, const ItemFn& fn);
  // As setSelf, together with a change of the item's work record, both on disk
  // before anyone is told (Store::setItemAndWork).
  void setSelfAndWork(const std::string& job, int64_t idx, const WorkFn& work, const ItemFn& fn);
  // A copy of the item's work record (made in the store when missing); an empty one
  // for a job or index that is not there. Its `applied` list is for reading only.
  Work work(const std::string& job, int64_t idx);

 private:
  Store& store_;
  std::function<std::string()> selfId_;
  Changed changed_;
};

// Marks the current thread, for its lifetime, as running the item task whose
// cancellation is `task`: every change of an own item made on this thread meanwhile
// is that task's (and is dropped once the task is stopped).
class TaskWriter {
 public:
  explicit TaskWriter(const Context& task);
  ~TaskWriter();
  TaskWriter(const TaskWriter&) = delete;
  TaskWriter& operator=(const TaskWriter&) = delete;
  // The task the current thread runs, or null.
  static const Context* current();

 private:
  const Context* prev_;
};

}  // namespace cuebolt::node
