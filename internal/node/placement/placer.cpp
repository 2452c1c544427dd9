#include "node/placement/placer.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/placement/resmgr.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"

namespace cuebolt::node {
namespace {

// Past these sizes the next store starts the cache over: a long show touches many
// files, and an empty cache only costs one more read per file.
constexpr size_t kMaxSizeEntries = 20000;
constexpr size_t kMaxFpEntries = 5000;
// A size read from disk is trusted this long.
constexpr Duration kSizeLife = 20s;
// A chosen clip missing from the index is looked for once more in a scan at most
// this old.
constexpr Duration kChoiceRescanAge = 10s;

// A cell number from a pin, which comes from a peer: anything outside int is no cell.
int cellNumber(int64_t v) { return v >= 1 && v <= INT_MAX ? static_cast<int>(v) : 0; }

}  // namespace

Placer::Placer(Deps d) : d_(std::move(d)) {}

bool Placer::pathHere(const std::string& path) const {
  // Asked for every group of the index while a file is placed: no copy of the settings.
  if (!d_.cfg.read([](const Config& c) { return c.agentless; })) return true;
  return !d_.res.client().outside(path);
}

// ---- resolution ----

match::Result Placer::resolveSpec(const Context& ctx, const FileSpec& file, const Work& w) {
  match::Result r = resolveSpec1(ctx, w.choice, file);
  // Cells already replaced by an earlier, partial apply hold the new file now; the
  // old paths they held still name the cells that remain.
  std::vector<std::string> old;
  old.reserve(w.applied.size());
  for (auto& a : w.applied) old.push_back(a.oldPath);
  return expandSameFile(ctx, old, std::move(r), file);
}

match::Result Placer::resolveSpec1(const Context& ctx, const std::string& choice, const FileSpec& file) {
  if (!file.pin) return resolveNow(ctx, file.matchName(), choice);
  auto ix = d_.res.index(ctx, Duration::zero());
  match::Slot cell;
  cell.layer = cellNumber(file.pin->layer);
  cell.clip = cellNumber(file.pin->clip);
  if (ix && cell.layer > 0 && cell.clip > 0) {
    if (auto s = ix->slotAt(cell.layer, cell.clip)) cell = *s;
  }
  match::Result r;
  r.kind = "rule";
  r.ruleSlots.push_back(std::move(cell));
  r.reason = "chọn đúng ô";
  return r;
}

match::Result Placer::resolveNow(const Context& ctx, const std::string& matchName, const std::string& choice) {
  if (!choice.empty()) {
    auto ix = d_.res.index(ctx, Duration::zero());
    if (auto r = match::choose(ix.get(), choice)) return std::move(*r);
    try {
      ix = d_.res.rescan(ctx, kChoiceRescanAge);
      if (auto r = match::choose(ix.get(), choice)) return std::move(*r);
    } catch (const Error&) {
      // the chosen clip counts as gone
    }
    match::Result none;
    none.kind = "none";
    none.reason = "clip đã chọn không còn trong deck";
    return none;
  }
  Config cfg = d_.cfg.get();
  d_.res.index(ctx, std::chrono::minutes(cfg.rescanMinutes));
  return d_.res.resolve(ctx, matchName, cfg.rules).result;
}

match::Result Placer::expandSameFile(const Context& ctx, const std::vector<std::string>& oldPaths, match::Result r,
                                     const FileSpec& file) {
  if (d_.cfg.get().noSameFile || (r.kind != "match" && r.kind != "rule")) return r;
  const std::vector<match::Slot> cells = r.slots();
  if (cells.empty()) return r;
  ResMgr::IndexPtr ix;
  try {
    ix = d_.res.index(ctx, Duration::zero());
  } catch (const std::exception&) {
    return r;
  }
  if (!ix) return r;

  std::set<std::pair<int, int>> have;
  for (auto& c : cells) have.insert({c.layer, c.clip});

  // The old files being replaced, those of the resolved cells and those an earlier
  // apply took out: by path key, and by content so that copies under other paths
  // join too.
  std::set<std::string> seen;
  std::set<std::pair<std::string, int64_t>> want;
  std::set<int64_t> sizes;
  auto note = [&](const std::string& path) {
    if (path.empty()) return;
    std::string key = match::pathKey(path);
    if (!seen.insert(key).second) return;
    if (!pathHere(path)) return;
    std::pair<std::string, int64_t> fp;
    try {
      fp = fingerprintByKey(key, path);
    } catch (const std::exception&) {
      return;
    }
    // A cell that already plays the new content calls no other copy of it in.
    if (fp.first == file.fp && fp.second == file.size) return;
    sizes.insert(fp.second);
    want.insert(std::move(fp));
  };
  for (auto& c : cells) note(c.path);
  for (auto& p : oldPaths) note(p);
  if (seen.empty()) return r;

  std::set<std::string> prefixes{file.prefix};
  for (auto& c : cells) prefixes.insert(match::slotPrefix(c));

  std::vector<match::Slot> extra;
  const auto& groups = ix->groups();
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const match::Group& g = groups[gi];
    // Asking the context costs more than looking at a group: ask every few hundred
    // groups, and before each file read.
    if (gi % 256 == 0 && ctx.done()) return r;
    const std::string& key = ix->pathKeys()[gi];
    bool same = seen.count(key) > 0;
    if (!same && !want.empty() && pathHere(g.path)) {
      // Only a file of a wanted size is worth reading for its fingerprint.
      auto [size, ok] = sizeByKey(key, g.path);
      if (ok && sizes.count(size)) {
        if (ctx.done()) return r;
        try {
          same = want.count(fingerprintByKey(key, g.path)) > 0;
        } catch (const std::exception&) {
          // an unreadable file is no copy
        }
      }
    }
    if (!same) continue;
    for (auto& s : g.slots) {
      if (have.count({s.layer, s.clip})) continue;
      // A cell of another song plays the file too, but belongs to that song.
      std::string p = match::slotPrefix(s);
      if (!p.empty() && !prefixes.count(p)) continue;
      have.insert({s.layer, s.clip});
      extra.push_back(s);
    }
  }
  if (extra.empty()) return r;

  match::Result out;
  out.kind = "rule";
  out.ruleSlots = cells;
  out.ruleSlots.insert(out.ruleSlots.end(), extra.begin(), extra.end());
  out.prefix = r.prefix;
  out.reason = fmt::format("{} + {} ô khác dùng cùng file", r.reason, extra.size());
  return out;
}

// ---- caches ----

std::pair<int64_t, bool> Placer::fileSize(const std::string& path) { return sizeByKey(match::pathKey(path), path); }

std::pair<std::string, int64_t> Placer::fingerprint(const std::string& path) {
  return fingerprintByKey(match::pathKey(path), path);
}

std::pair<int64_t, bool> Placer::sizeByKey(const std::string& key, const std::string& path) {
  {
    MutexLock g(fpMu_);
    auto it = sizeCache_.find(key);
    if (it != sizeCache_.end() && Clock::now() - it->second.at < kSizeLife) return {it->second.size, it->second.ok};
  }
  SizeEntry e;
  // Paths come from Resolume and peers: one with a NUL would name another file to
  // the system than the one looked up here.
  if (hasControl(path)) return {0, false};
  // A folder, a device or a pipe is no media file, and reading one could block.
  if (sys::FileInfo st = sys::fileInfo(path); st.isFile()) {
    e.ok = true;
    e.size = st.size;
  }
  e.at = Clock::now();
  MutexLock g(fpMu_);
  if (sizeCache_.size() > kMaxSizeEntries) sizeCache_.clear();
  sizeCache_[key] = e;
  return {e.size, e.ok};
}

std::pair<std::string, int64_t> Placer::fingerprintByKey(const std::string& key, const std::string& path) {
  if (hasControl(path)) throw Error("đường dẫn có ký tự điều khiển");
  sys::FileInfo st = sys::fileInfo(path);
  if (!st.exists()) transfer::throwSys("stat", path, st.err);
  const int64_t mod = st.mtimeNs;
  {
    MutexLock g(fpMu_);
    auto it = fpCache_.find(key);
    if (it != fpCache_.end() && it->second.size == st.size && it->second.mod == mod)
      return {it->second.fp, it->second.size};
  }
  auto got = transfer::fingerprint(sys::pathFromUtf8(path));
  MutexLock g(fpMu_);
  if (fpCache_.size() > kMaxFpEntries) fpCache_.clear();
  fpCache_[key] = FpEntry{got.fp, got.size, mod};
  return {got.fp, got.size};
}

// ---- results as items carry them ----

std::vector<std::string> slotLabels(const std::vector<match::Slot>& slots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : slots) {
    std::string l = s.pos();
    if (seen.insert(l).second) out.push_back(std::move(l));
  }
  return out;
}

std::vector<Cand> candidates(const match::Result& r) {
  std::vector<Cand> out;
  out.reserve(r.cands.size());
  for (const auto& g : r.cands) out.push_back(Cand{g.key, g.name, g.path, g.base, slotLabels(g.slots), g.score});
  return out;
}

bool sameFile(const std::vector<match::Slot>& slots, const std::string& src, const FileSpec& file) {
  if (slots.empty() || file.fp.empty()) return false;
  const std::string srcKey = src.empty() ? std::string() : match::pathKey(src);
  for (auto& s : slots) {
    if (s.path.empty() || hasControl(s.path)) return false;
    if (!srcKey.empty() && match::pathKey(s.path) == srcKey) continue;
    // A receiver's pinned file goes into its cell even when an equal copy is there.
    if (file.pin) return false;
    if (!match::sameName(match::baseName(s.path), file.name)) return false;
    try {
      auto got = transfer::fingerprint(sys::pathFromUtf8(s.path));
      if (got.size != file.size || got.fp != file.fp) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::vector<match::Slot> dedupeSlots(const std::vector<match::Slot>& slots) {
  std::vector<match::Slot> out;
  std::set<std::pair<int, int>> seen;
  for (auto& s : slots) {
    if (s.layer <= 0 || s.clip <= 0) continue;
    if (seen.insert({s.layer, s.clip}).second) out.push_back(s);
  }
  return out;
}

bool slotHas(const std::vector<match::Slot>& slots, int layer, int clip, const std::string& path) {
  for (auto& s : slots)
    if (s.layer == layer && s.clip == clip) return match::pathKey(s.path) == match::pathKey(path);
  return false;
}

}  // namespace cuebolt::node
