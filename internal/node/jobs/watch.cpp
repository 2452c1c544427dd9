/*
 * Polls one folder tree and turns media files that have settled into drop-box jobs. Each pass
 * rereads the configuration, walks the tree, compares every found file with what the preceding
 * pass recorded, and collects the settled ones into a batch that is handed to the Mediator. The
 * tracking state has no lock, so passes must not overlap; only the status is shared with other
 * threads, under mu_.
 */
#include "node/jobs/watch.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/records.h"
#include "node/jobs/boxes.h"
#include "sys/fileinfo.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "sys/writewatch.h"

namespace cuebolt::node {

namespace fs = std::filesystem;

std::string Watcher::Mediator::clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm = sys::localTime(t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

Watcher::Watcher(Mediator& m) : m_(m) {}
Watcher::~Watcher() = default;

bool Watcher::canOpen(const std::string& path) {
  // A file another program still holds for writing cannot be opened on Windows.
  return sys::openRegular(path, true).has_value();
}

// Sleeps first, so the first look comes one period after the start.
void Watcher::run(const Context& ctx) {
  while (ctx.sleep(kPeriod)) look();
}

WatchStatus Watcher::status() const {
  MutexLock g(mu_);
  return st_;
}

void Watcher::setStatus(WatchStatus st) {
  MutexLock g(mu_);
  st_ = std::move(st);
}

// With tracked_ empty the next look counts as a first one and takes the files it finds as already
// sent; a batch still waiting is dropped.
void Watcher::forget() {
  tracked_.reset();
  writes_.reset();
  ready_.clear();
  batchStart_.reset();
}

namespace {

struct Walk {
  std::string mediaRoot;
  sys::WriteWatch* writes = nullptr;  // told of every folder walked
  std::vector<std::pair<std::string, sys::FileInfo>> files;  // in walk order
  bool full() const { return files.size() >= static_cast<size_t>(Watcher::kMaxFiles); }

  // Names in byte order within each folder; links are not followed; entries that
  // cannot be read are passed over.
  void folder(const std::string& dir) {
    // Runs again on every pass, so subfolders created later are covered too.
    if (writes) writes->addFolder(dir);
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path base = sys::pathFromUtf8(dir);
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(sys::utf8FromPath(it->path().filename()));
    // Directory order is unspecified; sorting keeps the walk repeatable, so the kMaxFiles cap cuts
    // at the same place while the tree is unchanged.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      std::string path = sys::utf8FromPath(base / sys::pathFromUtf8(name));
      sys::FileInfo st = sys::linkInfo(path);
      if (!st.exists()) continue;
      if (st.isDir()) {
        if (name[0] == '.') continue;
        if (!mediaRoot.empty() && isUnder(sys::pathFromUtf8(path), sys::pathFromUtf8(mediaRoot))) continue;  // received files are never sent again
        folder(path);
      } else if (st.isFile()) {
        if (!match::isMedia(name) || full()) continue;
        files.emplace_back(path, st);
      }
    }
  }
};

}  // namespace

void Watcher::look() {
  Config c = m_.config();
  std::string path = trimSpace(c.watchPath);
  if (!c.watchEnabled || path.empty()) {
    if (tracked_) {
      forget();
      folder_.clear();
    }
    setStatus(WatchStatus{.path = path});
    return;
  }
  if (path != folder_) {
    forget();
    folder_ = path;
  }
  // Tracking is kept while the folder is unreachable: files added meanwhile count as new when it
  // returns, not as already there.
  if (!sys::fileInfo(path).isDir()) {
    setStatus(WatchStatus{.enabled = true, .path = path, .files = 0, .err = "không mở được thư mục"});
    return;
  }

  const bool first = !tracked_;
  if (first) {
    tracked_.emplace();
    writes_ = sys::WriteWatch::create();
  }
  writes_->drain();
  Walk walk{.mediaRoot = c.mediaRoot, .writes = writes_.get()};
  walk.folder(path);
  std::set<std::string> present;
  for (auto& [file, st] : walk.files) {
    present.insert(file);
    int64_t size = st.size, mtime = st.mtimeNs;
    auto it = tracked_->find(file);
    if (it == tracked_->end()) {
      // On the first look `first` goes into sent, which keeps files already present from being
      // queued.
      tracked_->emplace(file, FileSig{size, mtime, 0, first});
      continue;
    }
    // A new file starts at stable 0, has 1 on the next pass and 2 on the one after, so it is ready
    // about 4 s after it was found. While it is held open the count keeps rising and the test is
    // repeated each pass.
    FileSig& sig = it->second;
    if (sig.size != size || sig.mtime != mtime) {
      sig = FileSig{size, mtime, 0, false};
    } else if (!sig.sent) {
      // A writer that pauses leaves size and time alone: a file still held open
      // for writing is not ready however long it has stood still.
      if (++sig.stable >= 2 && !writes_->writing(file) && canOpen(file)) {
        sig.sent = true;
        ready_.insert(file);
        // Only the first ready file starts the clock; later ones join without delaying the batch.
        if (!batchStart_) batchStart_ = m_.now();
      }
    }
  }
  std::erase_if(*tracked_, [&](auto& kv) { return !present.count(kv.first); });

  std::string last = status().last;
  WatchStatus st{.enabled = true, .path = path, .files = static_cast<int>(walk.files.size()), .last = last};
  setStatus(st);

  // With looks at 2 s steps, a batch begun at 0 s stays at 2 s and leaves at 4 s.
  if (ready_.empty() || !batchStart_ || m_.now() - *batchStart_ <= 3s) return;
  // While the box is locked the batch is kept, so later looks try again and may add files.
  if (std::string lock = boxLocked(c, false); !lock.empty()) {
    std::string waiting = "chờ " + std::to_string(ready_.size()) + " file — " + lock;
    // The text holds the file count, so listeners are told when the count or the lock reason
    // changes, not on every look.
    if (waiting != last) {
      st.last = waiting;
      setStatus(st);
      m_.statusChanged();
    }
    return;
  }
  JobRequest req;
  req.paths.assign(ready_.begin(), ready_.end());
  req.label = "Thư mục theo dõi";
  ready_.clear();
  batchStart_.reset();
  try {
    std::string label = m_.createJob(req);
    st.last = m_.clockText() + " — " + label;
  } catch (const std::exception& e) {
    st.last = "lỗi: " + errorText(e);
  }
  setStatus(st);
  m_.statusChanged();
}

}  // namespace cuebolt::node
