#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "sys/process.h"
#include "sys/writewatch.h"

namespace cuebolt::sys {
namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CREATE |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatch final : public WriteWatch {
 public:
  InotifyWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void addFolder(const std::string& dir) override {
    if (!fd_ || byDir_.count(dir)) return;
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
    if (wd < 0) return;  // out of watches, or gone: such files fall back to their size and time
    if (auto old = byWd_.find(wd); old != byWd_.end()) byDir_.erase(old->second);  // the same folder by another name
    byWd_[wd] = dir;
    byDir_[dir] = wd;
  }

  void drain() override {
    if (!fd_) return;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more for now
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        take(*ev);
      }
    }
  }

  bool writing(const std::string& path) override { return open_.count(path) > 0; }

 private:
  void take(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Closes may have been lost: nothing is known to be written any more.
      open_.clear();
      return;
    }
    auto dir = byWd_.find(ev.wd);
    if (dir == byWd_.end()) return;
    if (ev.mask & IN_IGNORED) {  // the folder went
      byDir_.erase(dir->second);
      byWd_.erase(dir);
      return;
    }
    if (ev.len == 0) return;
    std::string path = dir->second + "/" + std::string(ev.name, ::strnlen(ev.name, ev.len));
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) addFolder(path);
      return;
    }
    if (ev.mask & IN_MODIFY) open_.insert(path);
    // Closed by a writer, renamed into place, or gone: no longer being written here.
    if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) open_.erase(path);
  }

  Fd fd_;
  std::map<int, std::string> byWd_;
  std::map<std::string, int> byDir_;
  std::set<std::string> open_;  // files written and not closed since
};

}  // namespace

std::unique_ptr<WriteWatch> WriteWatch::create() { return std::make_unique<InotifyWatch>(); }

}  // namespace cuebolt::sys
