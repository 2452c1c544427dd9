// The Resolume manager follows the live deck: the watcher's hooks, the delayed
// re-reading of single cells, and the deck view served to pages and peers.
#include <fmt/format.h>

#include "node/common/log.h"
#include "node/hub/hub.h"
#include "node/placement/resmgr.h"
#include "resolume/scan.h"

#include "base/locks.h"

namespace cuebolt::node {

// Keeps slots_, the list of clip cells, in step with Resolume's deck and serves it to readers. A
// full load replaces the list at once; a change to one cell either edits the list in place or,
// when a clip was filled, is queued in pending_ and read back from Resolume after a delay. That
// read updates deck_ first and slots_ after it. Readers get the deck's own view while it is live,
// and otherwise one built from slots_. mu_ guards slots_ and pendMu_ guards pending_; the two are
// taken one after the other, not nested.
void ResMgr::deckLoaded() {
  auto [slots, layers] = deck_.slots();
  // Counted before the move below, after which the size of slots can't be relied on.
  size_t count = slots.size();
  bool first;
  {
    WriterLock g(mu_);
    first = st_.index.at == 0 || !wsIndexed_;
    wsIndexed_ = true;
    setIndexLocked(std::move(slots), layers, Duration::zero(), 0);
  }
  if (first) d_.log.infof("theo dõi Resolume realtime: {} layer, {} clip có file", layers, count);
  d_.hub.status();
  findShare();
}

void ResMgr::deckChanged(const resolume::Change& ch) {
  // One change takes one branch: a live toggle comes before emptied, and emptied before filled.
  if (ch.liveChanged) {
    WriterLock g(mu_);
    // The flag is flipped, not set from the change, so this relies on one report per real toggle.
    for (auto& s : slots_)
      if (s.layer == ch.layer && s.clip == ch.clip) s.live = !s.live;
    // The index is not made again for a toggle, but its next making shows it.
    noteChangedLocked(ch.layer, ch.clip);
    return;
  }
  if (ch.emptied) {
    WriterLock g(mu_);
    std::erase_if(slots_, [&](const match::Slot& s) { return s.layer == ch.layer && s.clip == ch.clip; });
    rebuildLocked(ch.layer, ch.clip);
    return;
  }
  if (ch.filled) refreshSoon(ch.layer, ch.clip, timing.refreshFilled);
}

// Joins bursts of changes into one read. With a delay of 100 ms, calls at 0 and 60 ms give a
// single read at 160 ms. An entry in pending_ means that a task is already waiting for that cell.
void ResMgr::refreshSoon(int layer, int clip, Duration delay) {
  const auto cell = std::make_pair(layer, clip);
  {
    MutexLock g(pendMu_);
    auto due = now() + std::chrono::duration_cast<Clock::duration>(delay);
    auto it = pending_.find(cell);
    if (it != pending_.end()) {
      it->second = due;  // the armed timer waits again from now
      pendCv_.notify_all();
      return;
    }
    // Must be stored before the task starts, since the task takes its due time from here.
    pending_[cell] = due;
  }
  go("refresh clip", [this, cell](const Context& ctx) {
    {
      UniqueLock lk(pendMu_);
      for (;;) {
        // Copied so that the wait can tell a moved due time from a wake-up meant for another cell;
        // all cells share pendCv_.
        auto due = pending_[cell];
        auto left = due - now();
        if (left <= Duration::zero()) break;
        time_->waitFor(ctx, lk.native(), pendCv_, left,
                       [&]() CUEBOLT_REQUIRES(pendMu_) { return ctx.done() || pending_[cell] != due; });
        if (ctx.done()) {
          // A leftover entry would make later calls believe a task is still waiting, and the cell
          // would not be read again.
          pending_.erase(cell);
          return;
        }
      }
      // Removed before the read, so a change arriving during the request queues another read and
      // isn't lost.
      pending_.erase(cell);
    }
    refreshClip(ctx, cell.first, cell.second);
  });
}

namespace {

// The members of Resolume's clip reply that a cell refresh reads. Throws on a
// member of the wrong shape.
struct ClipRead {
  // Kept as JSON because both the text and the parameter's id are taken from it.
  Json name;
  int64_t connID = 0;
  std::string connValue;
  std::string videoPath;
  std::string audioPath;
  std::string thumb;
};

// Treats null like an absent member. The result points into j and is valid only as long as j is.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string textOf(const Json* j) {
  if (!j) return {};
  if (!j->is_string()) throw Error("sai định dạng");
  return j->get<std::string>();
}

// Unlike textOf, a value of the wrong type gives 0 here instead of throwing. Fractions are cut
// off: 12.0 becomes 12.
int64_t idOf(const Json* j) {
  if (!j) return 0;
  if (j->is_number_integer()) return j->get<int64_t>();
  if (j->is_number_unsigned()) return static_cast<int64_t>(j->get<uint64_t>());
  if (j->is_number_float()) return static_cast<int64_t>(j->get<double>());
  return 0;
}

// An absent level gives an empty path, so {"fileinfo":{}} yields "", while a level that isn't an
// object throws.
std::string filePath(const Json* part) {
  if (!part) return {};
  if (!part->is_object()) throw Error("sai định dạng");
  const Json* info = member(*part, "fileinfo");
  if (!info) return {};
  if (!info->is_object()) throw Error("sai định dạng");
  return textOf(member(*info, "path"));
}

ClipRead decodeClip(const std::string& body) {
  Json j = Json::parse(body);
  if (!j.is_object()) throw Error("sai định dạng");
  ClipRead r;
  if (auto* n = member(j, "name")) r.name = *n;
  if (auto* c = member(j, "connected")) {
    if (!c->is_object()) throw Error("sai định dạng");
    r.connID = idOf(member(*c, "id"));
    r.connValue = textOf(member(*c, "value"));
  }
  r.videoPath = filePath(member(j, "video"));
  r.audioPath = filePath(member(j, "audio"));
  if (auto* t = member(j, "thumbnail")) {
    if (!t->is_object()) throw Error("sai định dạng");
    r.thumb = textOf(member(*t, "last_update"));
  }
  return r;
}

}  // namespace

// The request runs without mu_, so a slow reply doesn't hold up readers of slots_; the lock is
// taken only to apply the result.
void ResMgr::refreshClip(const Context& ctx, int layer, int clip) {
  if (!online()) return;
  ClipRead r;
  try {
    // Replacements go first; the wait for them is not counted in the 15 s of the
    // refresh, which would otherwise be lost behind a long run of files.
    gateAfterReplacements(ctx);
    // Asked again because the connection may have dropped during the wait.
    if (!online()) return;
    const Context in = ctx.withTimeout(15s);
    r = decodeClip(c_.request(in, "GET", fmt::format("/composition/layers/{}/clips/{}", layer, clip), "", "", 10s));
  } catch (const std::exception&) {
    return;  // nothing changes; a later change or scan brings the cell up to date
  }
  std::string name = resolume::paramString(r.name);
  std::string path = r.videoPath.empty() ? r.audioPath : r.videoPath;
  std::string kind;
  // kind ends as "" for an empty cell, "s" for a clip without a file and "f" for one with a file.
  // A clip with only an audio path is therefore "f" too.
  if (r.connValue == "Empty") {
    name.clear();
    path.clear();
  } else {
    kind = "s";
    if (!path.empty()) {
      path = c_.toLocal(path);
      kind = "f";
    }
  }
  deck_.update(layer, clip, name, path, kind, r.thumb);
  int64_t nameID = r.name.is_object() ? idOf(member(r.name, "id")) : 0;
  auto [ids, replaced] = deck_.rebind(layer, clip, r.connID, nameID);
  if (!ids.empty() && deck_.live()) {
    if (replaced) d_.log.infof("L{}·C{}: Resolume tạo clip mới ở ô này (id khác) — theo dõi lại", layer, clip);
    watcher_.follow(ids);
  }
  bool live = resolume::isLive(r.connValue);
  WriterLock g(mu_);
  bool found = false;
  // Runs through the whole list, so if a cell is listed twice both entries are updated or removed.
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->layer != layer || it->clip != clip) {
      ++it;
      continue;
    }
    found = true;
    // A clip without a file has no place in slots_, even though deck_ was told about it above.
    if (kind != "f") {
      it = slots_.erase(it);
      continue;
    }
    it->name = name;
    it->path = path;
    it->live = live;
    ++it;
  }
  if (!found && kind == "f") {
    match::Slot s;
    s.layer = layer;
    s.clip = clip;
    s.name = name;
    s.path = path;
    s.live = live;
    slots_.push_back(std::move(s));
  }
  rebuildLocked(layer, clip);
}

resolume::DeckView ResMgr::deckView(uint64_t since, uint64_t shape) const {
  if (deck_.ready() && deck_.live()) return deck_.view(since, shape);
  ReaderLock g(mu_);
  const uint64_t t = static_cast<uint64_t>(lastScanMs_);
  resolume::DeckView v;
  v.version = t;
  v.shape = t;
  v.at = lastScanMs_;
  v.live = false;
  // Without the builds_ check, a new reader sending zeros would match a scan time of 0 and be told
  // that nothing is new.
  if (builds_ > 0 && since == t && shape == t) return v;  // nothing new since the reader's view
  v.full = true;
  int layers = st_.index.layers;
  int columns = 0;
  for (auto& s : slots_) {
    // Widening to the highest slot keeps the names index below in range: 3 indexed layers and a
    // slot at layer 5, clip 7 give 5 layers and 7 columns.
    layers = std::max(layers, s.layer);
    columns = std::max(columns, s.clip);
  }
  // A negative count would turn into a huge size in the cast, hence the floor of 0.
  std::vector<std::string> names(static_cast<size_t>(std::max(layers, 0)));
  for (auto& s : slots_)
    if (s.layer >= 1) names[s.layer - 1] = s.layerName;  // the last slot of a layer decides
  for (int l = 1; l <= layers; ++l) {
    const std::string& nm = names[l - 1];
    v.layers.push_back(nm.empty() ? fmt::format("Layer {}", l) : nm);
  }
  for (int c = 1; c <= columns; ++c) v.columns.push_back(fmt::format("Column {}", c));
  for (auto& s : slots_) {
    resolume::DeckCell cell;
    cell.layer = s.layer;
    cell.clip = s.clip;
    cell.id = s.clipId;
    cell.name = s.name;
    cell.path = s.path;
    cell.kind = "f";
    cell.on = s.live;
    cell.v = t;
    v.cells.push_back(std::move(cell));
  }
  return v;
}

}  // namespace cuebolt::node
