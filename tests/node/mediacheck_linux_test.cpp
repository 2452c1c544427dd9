// How often the placer reads the files a received file replaces, watched through the
// kernel: each open of the old file is an event.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "match/names.h"
#include "place_rig.h"

namespace cuebolt::test {
namespace {

// Counts the opens of one file between its construction and `count()`.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closes are watched too: the kernel merges an event with an identical unread one
    // just before it, so opens alone would count as one.
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE) < 0) throw std::runtime_error("inotify");
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The events are queued by the time the reads that caused them returned.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_OPEN) ++opens_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

TEST(Placer, AnOldFilePlayedByManyCellsIsReadOnce) {
  TempDir dir;
  ::setenv("BOLTCUE_QUIET", "1", 1);
  auto n = test::createNode(dir.path().string(), false, freePort(), false);
  const fs::path neu = dir / "new.mov", old = dir / "old.mov";
  std::ofstream(neu, std::ios::binary) << mov::video("avc1", 1920, 1080);
  std::ofstream(old, std::ios::binary) << mov::video("Hap1", 1920, 1080);

  // The same file under three spellings of its path, in three cells.
  std::vector<match::Slot> cells;
  int clip = 0;
  for (std::string path : {old.string(), "file://" + old.string(), old.string()})
    cells.push_back(match::Slot{.layer = 1, .clip = ++clip, .path = path});

  OpenWatch opens(old);
  auto got = n->placer().mediaCheck(neu.string(), cells, true);
  EXPECT_FALSE(got.diff.empty()) << "the old file was compared";
  EXPECT_EQ(opens.count(), 1);
}

}  // namespace
}  // namespace cuebolt::test
