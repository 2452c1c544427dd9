#include "node/state/store.h"

#include <algorithm>

#include "base/json.h"
#include "base/locks.h"
#include "base/tempfiles.h"
#include "node/common/phases.h"

namespace cuebolt::node {
namespace {

// A job is active while any item of any target is still at work; an item never
// written counts as at work, the held phases do not. A job no node has reported on
// yet has only such items: it was just accepted and its work has not begun.
bool active(const JobRec& r) {
  if (r.states.empty()) return true;
  for (const auto& [node, items] : r.states)
    for (const auto& it : items)
      if (!isFinishedPhase(it.phase) && !isHeldPhase(it.phase)) return true;
  return false;
}

JobView viewOf(const JobRec& r, const std::string& asker) {
  return JobView{r.job, r.states, r.job.origin.id == asker};
}

bool inFiles(const JobRec& r, int64_t idx) {
  return idx >= 0 && idx < static_cast<int64_t>(r.job.files.size());
}

}  // namespace

Store::Store(const fs::path& configDir, std::function<int64_t()> now)
    : path_(configDir / "jobs.json"), journalPath_(configDir / "jobs.journal"), now_(std::move(now)) {
  removeStaleTemporaries(path_);
  Json arr;
  try {
    arr = parseJSON(readFile(path_));
  } catch (const std::exception&) {
    arr = Json();
  }
  if (arr.is_array()) {
    for (const auto& el : arr) {
      if (el.is_null()) continue;
      JobRec r;
      try {
        readJSONValue(el, r);
      } catch (const std::exception&) {
        continue;  // a damaged or hand-edited element costs only itself
      }
      if (r.job.id.empty()) continue;
      jobs_[r.job.id] = std::move(r);
    }
  }
  replayJournal();
}

void Store::replayJournal() {
  std::error_code ec;
  if (!fs::exists(journalPath_, ec)) return;
  // Nobody else sees the store yet; the locks are taken (in their order) so that the
  // fields are touched as everywhere else.
  MutexLock jg(journalMu_);
  MutexLock g(mu_);
  journalOnDisk_ = true;
  dirty_ = true;  // the next save folds the journal into jobs.json
  std::string text;
  try {
    text = readFile(journalPath_);
  } catch (const std::exception&) {
    return;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    Json j;
    std::string job, node;
    int64_t idx = -1;
    try {
      j = parseJSON(line);
      field(j, "job", job);
      field(j, "idx", idx);
      field(j, "node", node);
    } catch (const std::exception&) {
      continue;  // cut short by a crash, or damaged: it costs only itself
    }
    try {
      auto* r = findLocked(job);
      if (!r || !inFiles(*r, idx)) continue;
      if (j.contains("item")) {
        Item it;
        field(j, "item", it);
        auto* list = itemsLocked(job, node, idx);
        // Whichever was written last, the newer state of the item wins.
        if (list && !node.empty() && it.seq > (*list)[idx].seq) (*list)[idx] = std::move(it);
      }
      const bool add = j.contains("add"), whole = j.contains("applied"), intent = j.contains("intent"),
                 undoing = j.contains("undoing"), received = j.contains("localPath");
      if (!add && !whole && !intent && !undoing && !received) continue;
      Work& w = *workAtLocked(job, idx);
      if (whole) {
        std::vector<AppliedSlot> applied;
        field(j, "applied", applied);
        w.applied = std::move(applied);
      } else if (add) {
        int64_t at = -1;
        AppliedSlot cell;
        field(j, "at", at);
        field(j, "add", cell);
        if (at == static_cast<int64_t>(w.applied.size())) w.applied.push_back(std::move(cell));
      }
      if (intent) {
        w.intent.reset();
        if (!j["intent"].is_null()) {
          AppliedSlot cell;
          field(j, "intent", cell);
          w.intent = std::move(cell);
        }
      }
      if (undoing) field(j, "undoing", w.undoing);
      if (received) {
        field(j, "localPath", w.localPath);
        field(j, "verified", w.verified);
      }
    } catch (const std::exception&) {
      continue;  // a damaged line costs only itself
    }
  }
}

JobRec* Store::findLocked(const std::string& id) {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

const JobRec* Store::findLocked(const std::string& id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::vector<Item>* Store::itemsLocked(const std::string& job, const std::string& node, int64_t idx) {
  auto* r = findLocked(job);
  if (!r || !inFiles(*r, idx)) return nullptr;
  auto& list = r->states[node];
  if (list.size() != r->job.files.size()) list.resize(r->job.files.size());
  return &list;
}

bool Store::add(JobRec rec) {
  bool full = false;
  return insert(std::move(rec), false, full);
}

bool Store::addOffered(JobRec rec, bool& full) { return insert(std::move(rec), true, full); }

bool Store::insert(JobRec rec, bool offered, bool& full) {
  MutexLock g(mu_);
  full = false;
  if (jobs_.count(rec.job.id)) return false;
  if (offered) {
    size_t running = 0;
    for (const auto& [id, r] : jobs_) running += active(r) ? 1 : 0;
    if (running >= 2 * kMax) {
      full = true;
      return false;
    }
  }
  rec.seen = now_();
  std::string id = rec.job.id;
  jobs_.emplace(id, std::move(rec));
  dirty_ = true;
  pruneLocked(id);
  return true;
}

// The record being added is never a candidate: a job the caller was just told is
// stored must still be there when its work starts.
void Store::pruneLocked(const std::string& keep) {
  if (jobs_.size() <= kMax) return;
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(jobs_.size());
  for (const auto& [id, r] : jobs_)
    if (id != keep) byAge.emplace_back(r.job.created, id);
  std::sort(byAge.begin(), byAge.end());
  for (const auto& [created, id] : byAge) {
    if (jobs_.size() <= kMax) break;
    auto it = jobs_.find(id);
    if (active(it->second) && jobs_.size() <= 2 * kMax) continue;
    snaps_.erase(id);
    jobs_.erase(it);
  }
}

bool Store::with(const std::string& id, const std::function<void(JobRec&)>& fn) {
  JobPtr old;  // the last holder may free it: after the lock
  MutexLock g(mu_);
  auto* r = findLocked(id);
  if (!r) return false;
  fn(*r);
  if (auto it = snaps_.find(id); it != snaps_.end()) {
    old = std::move(it->second);
    snaps_.erase(it);
  }
  dirty_ = true;
  return true;
}

bool Store::read(const std::string& id, const std::function<void(const JobRec&)>& fn) const {
  MutexLock g(mu_);
  auto* r = findLocked(id);
  if (!r) return false;
  fn(*r);
  return true;
}

JobPtr Store::snapLocked(const std::string& id, const JobRec& r) const {
  auto& snap = snaps_[id];
  if (!snap) snap = std::make_shared<const Job>(r.job);
  return snap;
}

bool Store::has(const std::string& id) const {
  MutexLock g(mu_);
  return findLocked(id) != nullptr;
}

JobPtr Store::jobCopy(const std::string& id) const {
  MutexLock g(mu_);
  auto* r = findLocked(id);
  if (!r) return nullptr;
  return snapLocked(id, *r);
}

std::optional<std::string> Store::fileHash(const std::string& id, int64_t idx) const {
  MutexLock g(mu_);
  auto* r = findLocked(id);
  if (!r || idx < 0 || idx >= static_cast<int64_t>(r->job.files.size())) return std::nullopt;
  return r->job.files[idx].hash;
}

std::optional<Item> Store::setItemLocked(const std::string& job, const std::string& node, int64_t idx,
                                         const ItemFn& fn, const Context* writer) {
  auto* list = itemsLocked(job, node, idx);
  if (!list) return std::nullopt;
  // A stopped task's change would land after the state its stopper set.
  if (writer && writer->done()) return std::nullopt;
  auto& stored = (*list)[idx];
  Item it = stored;
  it.parked = Parked::No;
  fn(it);
  const ItemKey key{job, node, idx};
  if (isFinishedPhase(stored.phase) && !isFinishedPhase(it.phase) && !reopened_.count(key)) return std::nullopt;
  reopened_.erase(key);
  it.seq = stored.seq + 1;
  it.at = now_();
  stored = std::move(it);
  dirty_ = true;
  return stored;
}

std::optional<Item> Store::setItem(const std::string& job, const std::string& node, int64_t idx,
                                   const ItemFn& fn, const Context* writer) {
  std::optional<Item> out;
  uint64_t num = 0;
  {
    MutexLock g(mu_);
    out = setItemLocked(job, node, idx, fn, writer);
    if (!out || !isFinishedPhase(out->phase)) return out;
    num = ++journalSeq_;
  }
  // A finished item is on disk before its caller tells anyone of it.
  OJson line = OJson::object();
  line["job"] = job;
  line["idx"] = idx;
  line["node"] = node;
  line["item"] = toOJson(*out);
  try {
    uint64_t ticket;
    {
      MutexLock j(journalMu_);
      ticket = appendLineLocked(num, "\n" + dumpJSON(line));
    }
    syncJournal(ticket);
  } catch (const std::exception&) {
    // The state is in memory: the next save writes it.
  }
  return out;
}

void Store::reopen(const std::string& job, const std::string& node, int64_t idx) {
  MutexLock g(mu_);
  if (itemsLocked(job, node, idx)) reopened_.insert(ItemKey{job, node, idx});
}

bool Store::placeholder(const std::string& job, const std::string& node, int64_t idx, const std::string& phase,
                        const std::string& msg) {
  MutexLock g(mu_);
  auto* list = itemsLocked(job, node, idx);
  if (!list) return false;
  auto& it = (*list)[idx];
  if (it.seq != 0 && !it.ph) return false;  // the target's own report is never hidden
  it = Item{};
  it.phase = phase;
  it.msg = msg;
  it.ph = true;
  it.at = now_();
  dirty_ = true;
  return true;
}

bool Store::merge(const std::string& job, const std::string& node, int64_t idx, Item item) {
  MutexLock g(mu_);
  if (item.seq > kMaxSeq) return false;
  auto* list = itemsLocked(job, node, idx);
  if (!list) return false;
  auto& it = (*list)[idx];
  const bool forged = it.seq > item.seq && it.seq - item.seq > kMaxSeqAhead;
  if (!(it.ph || it.seq == 0 || item.seq > it.seq || forged)) return false;
  it = std::move(item);
  it.ph = false;
  dirty_ = true;
  return true;
}

std::optional<Item> Store::getItem(const std::string& job, const std::string& node, int64_t idx) const {
  MutexLock g(mu_);
  auto* r = findLocked(job);
  if (!r || idx < 0) return std::nullopt;
  auto it = r->states.find(node);
  if (it == r->states.end() || idx >= static_cast<int64_t>(it->second.size())) return std::nullopt;
  return it->second[idx];
}

Work* Store::workAtLocked(const std::string& job, int64_t idx) {
  auto* r = findLocked(job);
  if (!r || !inFiles(*r, idx)) return nullptr;
  if (r->work.size() != r->job.files.size()) r->work.resize(r->job.files.size());
  auto& w = r->work[idx];
  if (!w) w.emplace();
  return &*w;
}

bool Store::workOf(const std::string& job, int64_t idx, const WorkFn& fn) {
  MutexLock g(mu_);
  Work* w = workAtLocked(job, idx);
  if (!w) return false;
  fn(*w);
  dirty_ = true;
  return true;
}

namespace {

// What a journal line says of a change of a work record's journalled fields.
void workLine(const Work& before, const Work& after, OJson& line) {
  if (after.applied != before.applied) {
    const bool oneMore = after.applied.size() == before.applied.size() + 1 &&
                         std::equal(before.applied.begin(), before.applied.end(), after.applied.begin());
    if (oneMore) {
      line["at"] = before.applied.size();
      line["add"] = toOJson(after.applied.back());
    } else {
      line["applied"] = cuebolt::toOJson(after.applied);
    }
  }
  if (after.intent != before.intent) line["intent"] = after.intent ? toOJson(*after.intent) : OJson(nullptr);
  if (after.undoing != before.undoing) line["undoing"] = after.undoing;
  if (after.localPath != before.localPath || after.verified != before.verified) {
    line["localPath"] = after.localPath;
    line["verified"] = after.verified;
  }
}

}  // namespace

uint64_t Store::appendLineLocked(uint64_t num, std::string text) {
  journalOnDisk_ = true;
  if (!journalFile_) journalFile_ = std::make_shared<AppendFile>(journalPath_, 0600);
  journalFile_->append(text);
  journal_.emplace_back(num, std::move(text));
  MutexLock g(syncMu_);
  return ++written_;
}

void Store::onJournalSync(std::function<void()> fn) {
  MutexLock g(syncMu_);
  syncHook_ = std::move(fn);
}

void Store::syncJournal(uint64_t ticket) {
  UniqueLock lk(syncMu_);
  syncCv_.wait(lk.native(), [&] { return synced_ >= ticket || !syncing_; });
  if (synced_ >= ticket) return;
  syncing_ = true;
  const auto hook = syncHook_;
  lk.unlock();
  std::exception_ptr err;
  uint64_t upto = 0;
  try {
    if (hook) hook();
    {
      MutexLock g(syncMu_);
      upto = written_;  // every line written by now is in the file synced below
    }
    // The open journal, taken after `upto`: the lines up to it are in that file, or
    // in one a trim wrote again and synced whole, or in one it removed, which holds
    // nothing jobs.json does not. With none open (a trim's closed it) the file is
    // synced by its name, which covers the rest.
    std::shared_ptr<AppendFile> file;
    {
      MutexLock j(journalMu_);
      file = journalFile_;
    }
    if (file) {
      file->syncData();
    } else {
      syncFileData(journalPath_);
    }
  } catch (...) {
    err = std::current_exception();
  }
  lk.lock();
  syncing_ = false;
  if (!err) synced_ = std::max(synced_, upto);
  lk.unlock();
  syncCv_.notify_all();
  if (err) std::rethrow_exception(err);
}

std::optional<Item> Store::journalChange(const std::string& job, int64_t idx, const WorkFn& work,
                                         const std::string* node, const ItemFn* item, const Context* writer,
                                         bool& found) {
  UniqueLock j(journalMu_);
  OJson line = OJson::object();
  line["job"] = job;
  line["idx"] = idx;
  std::optional<Item> out;
  uint64_t num = 0;
  {
    MutexLock g(mu_);
    Work* w = workAtLocked(job, idx);
    found = w != nullptr;
    if (!w) return std::nullopt;
    const Work before = *w;
    work(*w);
    dirty_ = true;
    workLine(before, *w, line);
    if (item) {
      out = setItemLocked(job, *node, idx, *item, writer);
      if (out) {
        line["node"] = *node;
        line["item"] = toOJson(*out);
      }
    }
    if (line.size() == 2) return out;  // nothing the journal keeps changed
    num = ++journalSeq_;
  }
  try {
    const uint64_t ticket = appendLineLocked(num, "\n" + dumpJSON(line));
    j.unlock();
    syncJournal(ticket);
  } catch (const std::exception&) {
    // Both changes are in memory and the next save writes them; a caller that
    // changed the item is told of it all the same.
    if (!item) throw;
  }
  return out;
}

bool Store::workDurably(const std::string& job, int64_t idx, const WorkFn& fn) {
  bool found = false;
  journalChange(job, idx, fn, nullptr, nullptr, nullptr, found);
  return found;
}

bool Store::addApplied(const std::string& job, int64_t idx, const AppliedSlot& cell) {
  return workDurably(job, idx, [&](Work& w) { w.applied.push_back(cell); });
}

bool Store::clearApplied(const std::string& job, int64_t idx) {
  return workDurably(job, idx, [](Work& w) { w.applied.clear(); });
}

std::optional<Item> Store::setItemAndWork(const std::string& job, const std::string& node, int64_t idx,
                                          const WorkFn& work, const ItemFn& fn, const Context* writer) {
  bool found = false;
  return journalChange(job, idx, work, &node, &fn, writer, found);
}

std::optional<Store::Source> Store::srcPath(const std::string& job, int64_t idx) const {
  MutexLock g(mu_);
  auto* r = findLocked(job);
  if (!r || idx < 0 || idx >= static_cast<int64_t>(r->src.size()) || !inFiles(*r, idx)) return std::nullopt;
  return Source{r->src[idx], r->job.files[idx]};
}

std::vector<JobView> Store::views(const std::string& asker, int64_t limit) const {
  MutexLock g(mu_);
  std::vector<const JobRec*> recs;
  recs.reserve(jobs_.size());
  for (const auto& [id, r] : jobs_) recs.push_back(&r);
  std::sort(recs.begin(), recs.end(), [](const JobRec* a, const JobRec* b) { return a->job.created > b->job.created; });
  if (limit > 0 && limit < static_cast<int64_t>(recs.size())) recs.resize(limit);
  std::vector<JobView> out;
  out.reserve(recs.size());
  for (const auto* r : recs) out.push_back(viewOf(*r, asker));
  return out;
}

std::optional<JobView> Store::view(const std::string& job, const std::string& asker) const {
  MutexLock g(mu_);
  auto* r = findLocked(job);
  if (!r) return std::nullopt;
  return viewOf(*r, asker);
}

void Store::each(const std::function<void(const JobRec&)>& fn) const {
  MutexLock g(mu_);
  for (const auto& [id, r] : jobs_) fn(r);
}

void Store::remove(const std::string& id) {
  MutexLock g(mu_);
  jobs_.erase(id);
  snaps_.erase(id);
  std::erase_if(reopened_, [&](const ItemKey& k) { return k.job == id; });
  dirty_ = true;
}

void Store::save() {
  MutexLock s(saveMu_);
  // Under the lock only what the records hold now: each job's snapshot, and copies
  // of its item lists and work records (small beside the job's file list).
  struct Taken {
    JobPtr job;
    JobRec rest;  // its job is left empty
  };
  std::vector<Taken> taken;
  uint64_t upto = 0;  // the journal's lines the snapshot holds
  {
    MutexLock g(mu_);
    if (!dirty_) return;
    taken.reserve(jobs_.size());
    for (const auto& [id, r] : jobs_)
      taken.push_back(Taken{snapLocked(id, r), JobRec{Job{}, r.states, r.work, r.src, r.seen}});
    dirty_ = false;
    upto = journalSeq_;
  }
  OJson arr = OJson::array();
  for (const auto& t : taken) arr.push_back(toOJson(*t.job, t.rest));
  writeFileAtomic(path_, dumpJSON(arr), 0600);
  trimJournal(upto);
}

void Store::trimJournal(uint64_t upto) {
  MutexLock j(journalMu_);
  if (!journalOnDisk_) return;
  std::erase_if(journal_, [&](const auto& line) { return line.first <= upto; });
  // Lines go to the file of the new name from now on (and Windows replaces or removes
  // no file this process holds open; a sync running still may).
  journalFile_.reset();
  // Lines written meanwhile are kept; one the snapshot already holds would only be
  // read again to the same effect.
  if (journal_.empty()) {
    std::error_code ec;
    fs::remove(journalPath_, ec);
    if (!ec) journalOnDisk_ = false;
    return;
  }
  std::string text;
  for (const auto& line : journal_) text += line.second;
  try {
    writeFileAtomic(journalPath_, text, 0600);
  } catch (const std::exception&) {
    // The longer journal stays: reading it again changes nothing jobs.json holds.
  }
}

ItemFn phase(std::string ph, std::string msg) {
  return [ph = std::move(ph), msg = std::move(msg)](Item& it) {
    it.phase = ph;
    it.msg = msg;
    it.wait = false;
    if (ph != phases::kDownloading && ph != phases::kVerifying) it.speed = 0;
  };
}

namespace {
thread_local const Context* tTask = nullptr;
}  // namespace

TaskWriter::TaskWriter(const Context& task) : prev_(tTask) { tTask = &task; }
TaskWriter::~TaskWriter() { tTask = prev_; }
const Context* TaskWriter::current() { return tTask; }

void OwnItems::setSelf(const std::string& job, int64_t idx, const ItemFn& fn) {
  auto self = selfId_();
  auto it = store_.setItem(job, self, idx, fn, TaskWriter::current());
  if (it && changed_) changed_(ItemKey{job, self, idx}, *it);
}

void OwnItems::setSelfAndWork(const std::string& job, int64_t idx, const WorkFn& work, const ItemFn& fn) {
  auto self = selfId_();
  auto it = store_.setItemAndWork(job, self, idx, work, fn, TaskWriter::current());
  if (it && changed_) changed_(ItemKey{job, self, idx}, *it);
}

Work OwnItems::work(const std::string& job, int64_t idx) {
  Work out;
  store_.workOf(job, idx, [&](Work& w) { out = w; });
  return out;
}

}  // namespace cuebolt::node
