#include "node/receive/naming.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/common/fsutil.h"
#include "node/shares/shares.h"
#include "resolume/pathmap.h"
#include "sys/fileinfo.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"

namespace cuebolt::node {
namespace {

constexpr auto kShareLimit = std::chrono::seconds(4);

std::tm localOf(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  if (ms < 0 && ms % 1000 != 0) --t;
  return sys::localTime(t);
}

// A stamp from a peer's job is outside input like any name.
std::string safeStamp(const std::string& stamp) { return stamp.empty() ? stamp : safeName(stamp); }

bool hasDotDot(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

}  // namespace

std::string stampOf(int64_t ms) {
  auto tm = localOf(ms);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}h{:02d}p", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

std::string datedFolder(int64_t ms) {
  auto tm = localOf(ms);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}.{:02d}.{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string stampFile(std::string_view name, std::string_view stamp) {
  if (stamp.empty()) return std::string(name);
  std::string stem = match::stem(name);
  std::string_view ext = name.substr(std::min(stem.size(), name.size()));
  // A name too long for the file system gives up bytes of its own base name, never
  // the stamp or the extension, which say when the file came and what it is.
  const std::string tail = " " + std::string(stamp) + std::string(ext);
  std::string base = match::stripStamp(stem);
  if (base.size() + tail.size() > kNameBytesMax && tail.size() + 16 <= kNameBytesMax)
    base = cutStem(base, kNameBytesMax - tail.size());
  return base + tail;
}

std::string reroot(const std::string& path, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return path;
  auto parts = resolume::cutRoot(path, from);
  if (!parts) return path;
  return resolume::joinStyle(to, *parts);
}

std::vector<std::string> relSegs(std::string_view rel) {
  std::vector<std::string> out;
  for (const auto& piece : split(rel, '/')) {
    auto p = trimSpace(piece);
    if (p.empty() || p == "." || p == "..") continue;
    // As deep as a browser upload may go; what lies deeper lands in the tenth.
    if (out.size() == kMaxRelSegs) break;
    out.push_back(safeName(p));
  }
  return out;
}

std::pair<fs::path, std::string> copyPlace(const fs::path& root, const std::string& stamp, const FileSpec& file) {
  std::string name = safeName(match::baseName(file.name));
  auto segs = relSegs(file.rel);
  if (segs.empty()) return {root, stampFile(name, stamp)};
  if (!stamp.empty()) segs[0] = match::stripStamp(segs[0]) + " " + stamp;
  fs::path folder = root;
  for (const auto& s : segs) folder /= sys::pathFromUtf8(s);
  return {folder, name};
}

bool jobTextClean(const Job& job) {
  for (const std::string* t : {&job.id, &job.label, &job.stamp, &job.folder, &job.origin.name})
    if (hasControl(*t)) return false;
  for (const auto& f : job.files)
    if (hasControl(f.name) || hasControl(f.rel) || hasControl(f.dir) || hasControl(f.prefix)) return false;
  return true;
}

// ---- reservations ----

std::optional<NameHold> NameBook::tryReserve(const fs::path& path) {
  auto key = sys::utf8FromPath(path.lexically_normal());
  MutexLock g(mu_);
  if (!held_.insert(key).second) return std::nullopt;
  return NameHold(this, key);
}

bool NameBook::held(const fs::path& path) const {
  MutexLock g(mu_);
  return held_.count(sys::utf8FromPath(path.lexically_normal())) > 0;
}

bool NameBook::waitFree(const fs::path& path, std::chrono::milliseconds limit) {
  auto key = sys::utf8FromPath(path.lexically_normal());
  UniqueLock g(mu_);
  return freed_.wait_for(g.native(), limit, [&]() CUEBOLT_REQUIRES(mu_) { return held_.count(key) == 0; });
}

void NameBook::release(const std::string& key) {
  {
    MutexLock g(mu_);
    held_.erase(key);
  }
  freed_.notify_all();
}

NameBook& landingNames() {
  static NameBook* b = new NameBook();  // shared by every node object of the process
  return *b;
}

NameHold& NameHold::operator=(NameHold&& o) noexcept {
  if (this != &o) {
    reset();
    book_ = o.book_;
    key_ = std::move(o.key_);
    o.book_ = nullptr;
  }
  return *this;
}

void NameHold::reset() {
  if (book_) book_->release(key_);
  book_ = nullptr;
}

namespace {

// Makes folder and the folders above it that are missing; each one made is synced
// into the folder that holds it.
void makeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;  // the deepest first
  std::error_code ec;
  for (fs::path cur = folder; !cur.empty(); cur = cur.parent_path()) {
    if (fs::exists(cur, ec) || ec) break;
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  if (missing.empty() && !ec) return;
  auto fail = [&](const std::string& why, std::exception_ptr cause) {
    return Error(fmt::format("không tạo được thư mục {}: {}", sys::utf8FromPath(folder), why)).withCause(cause);
  };
  fs::create_directories(folder, ec);
  if (ec) throw fail(ec.message(), std::make_exception_ptr(std::system_error(ec)));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    try {
      transfer::syncFolder(it->parent_path());
    } catch (const std::exception& e) {
      throw fail(errorText(e), std::current_exception());
    }
  }
}

}  // namespace

Landed uniqueName(const fs::path& folder, const std::string& name, const FileSpec& file, NameBook& names,
                  bool folderThere) {
  if (!folderThere) makeFolders(folder);
  // A name from another system may be longer than this file system takes: it is cut
  // to fit, with room for a number and the partial-file suffix.
  const std::string fitted = fitName(name);
  std::string stem = match::stem(fitted);
  std::string ext = fitted.substr(std::min(stem.size(), fitted.size()));
  for (int i = 1; i <= 999; ++i) {
    fs::path path = folder / sys::pathFromUtf8(i == 1 ? fitted : fmt::format("{} ({}){}", stem, i, ext));
    auto hold = names.tryReserve(path);
    if (!hold) continue;  // another item is landing there
    sys::FileInfo st = sys::fileInfo(sys::utf8FromPath(path));
    if (!st.exists()) {
      if (st.err == ENOENT) return {path, std::move(*hold), true};
      // Too long even cut (a deep folder): no other number would fit either.
      if (st.err == ENAMETOOLONG) throw Error(fmt::format("tên file quá dài: {}", sys::utf8FromPath(path)));
      continue;
    }
    if (st.size != file.size) continue;
    try {
      if (transfer::fingerprint(path).fp == file.fp) return {path, std::move(*hold)};
    } catch (const std::exception&) {
      // a folder or an unreadable file: not the same file
    }
  }
  throw Error("quá nhiều file trùng tên");
}

// ---- the rules of one node ----

const Route* Landing::routeOf(const Job& job, const LandingConfig& cfg) const {
  if (!cfg.agentless) return nullptr;
  auto it = job.routes.find(cfg.nodeId);
  if (it == job.routes.end() || it->second.share.empty()) return nullptr;
  return &it->second;
}

fs::path Landing::mediaRoot(const Job& job) const {
  auto cfg = env_.config();
  if (const auto* r = routeOf(job, cfg)) return sys::pathFromUtf8(r->share) / "Cuebolt";
  return sys::pathFromUtf8(cfg.mediaRoot);
}

std::string Landing::viaRoute(const std::string& path, const Job& job) const {
  auto cfg = env_.config();
  const auto* r = routeOf(job, cfg);
  if (!r || path.empty()) return path;
  for (const auto& root : cfg.shareLocal) {
    if (auto parts = resolume::cutRoot(path, root)) return resolume::joinStyle(r->share, *parts);
  }
  return path;
}

void Landing::shareThere(const Job& job) const {
  auto cfg = env_.config();
  const auto* r = routeOf(job, cfg);
  if (!r) return;
  try {
    env_.statDir(r->share, kShareLimit);
  } catch (const std::exception& e) {
    throw Error(fmt::format("thư mục chia sẻ {} không trả lời ({})", r->share, env_.shortErr(e)))
        .withCause(std::current_exception());
  }
}

Landed Landing::place(const fs::path& rootText, const fs::path& folderText, const std::string& name,
                      const FileSpec& file) const {
  // Up to here the folders are text as the configuration and the routes name them;
  // a share path becomes the folder of its mount here, where the file is written.
  const fs::path root = sys::pathFromUtf8(onDisk(sys::utf8FromPath(rootText)));
  const fs::path folder = sys::pathFromUtf8(onDisk(sys::utf8FromPath(folderText)));
  const fs::path landing = folder / sys::pathFromUtf8(name);
  // Every part below the root was made safe; this holds the line should one slip.
  if (!isUnder(landing, root))
    throw Error(fmt::format("refusing a landing path outside {}: {}", sys::utf8FromPath(root),
                            sys::utf8FromPath(landing)));
  // A landing folder inside the root that is a link (or lies below one) would take
  // the file outside it: never written through.
  bool there = false;  // the walk below saw every folder: none needs making
  if (!noLinkBelow(root, folder, &there))
    throw Error(fmt::format("thư mục nhận {} có liên kết tượng trưng — không ghi qua đó", sys::utf8FromPath(folder)));
  return uniqueName(folder, name, file, names_, there);
}

Landed Landing::destPath(const std::string& oldDir, const Job& job, const FileSpec& file) const {
  shareThere(job);
  if (job.stamp.empty()) return destPathOld(oldDir, job, file);
  auto cfg = env_.config();
  fs::path root = mediaRoot(job);
  std::string name = stampFile(safeName(match::baseName(file.name)), safeStamp(job.stamp));
  if (!oldDir.empty() && cfg.saveBeside) {
    fs::path d = sys::pathFromUtf8(viaRoute(oldDir, job));
    bool beside = false;
    try {
      // The folder comes from the video software: a path that climbs is not taken.
      if (hasDotDot(d)) throw Error("the old clip's folder path climbs with \"..\"");
      env_.writable(sys::utf8FromPath(d), kShareLimit);
      beside = true;
    } catch (const std::exception& e) {
      env_.warn(fmt::format("không lưu được cạnh file cũ ({}) — lưu vào thư mục update", errorText(e)));
    }
    if (beside) return place(d, d, name, file);
  }
  fs::path folder = root;
  if (!file.dir.empty()) folder /= sys::pathFromUtf8(safeName(match::stripStamp(file.dir)));
  return place(root, folder, name, file);
}

Landed Landing::destPathOld(const std::string& oldDir, const Job& job, const FileSpec& file) const {
  auto cfg = env_.config();
  std::string date = datedFolder(job.created);
  fs::path root = mediaRoot(job);
  std::string name = safeName(match::baseName(file.name));
  if (!oldDir.empty() && cfg.saveBeside) {
    fs::path old = sys::pathFromUtf8(oldDir);
    fs::path folder = old / sys::pathFromUtf8("Cuebolt " + date);
    bool beside = false;
    try {
      if (hasDotDot(old)) throw Error("the old clip's folder path climbs with \"..\"");
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw Error(fmt::format("mkdir {}: {}", sys::utf8FromPath(folder), ec.message()));
      beside = true;
    } catch (const std::exception& e) {
      env_.warn(fmt::format("không lưu được cạnh file cũ ({}) — lưu vào thư mục media", errorText(e)));
    }
    if (beside) return place(old, folder, name, file);
  }
  fs::path folder = root / sys::pathFromUtf8(date + " - " + safeName(job.origin.name));
  if (!file.dir.empty()) folder /= sys::pathFromUtf8(safeName(file.dir));
  return place(root, folder, name, file);
}

Landed Landing::copyDest(const Job& job, const FileSpec& file) const {
  shareThere(job);
  fs::path root = mediaRoot(job);
  if (!job.stamp.empty()) {
    auto [folder, name] = copyPlace(root, safeStamp(job.stamp), file);
    return place(root, folder, name, file);
  }
  fs::path folder = root / sys::pathFromUtf8(safeName(job.folder));
  for (const auto& s : relSegs(file.rel)) folder /= sys::pathFromUtf8(s);
  return place(root, folder, safeName(match::baseName(file.name)), file);
}

}  // namespace cuebolt::node
