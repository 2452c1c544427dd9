#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "download_util.h"
#include "transfer/fileio.h"
#include "support/built_paths.h"

// Downloads under conditions only Linux makes for a test: a file whose modification
// time is set back to the nanosecond (MinGW's library sets whole seconds only), a
// FUSE mount, a limit on file sizes, a receiver process killed mid-file (fork).
namespace cuebolt::transfer {
namespace {

using namespace dltest;
using namespace std::chrono_literals;

TEST(Download, ResumeUsesTheSavedHashStateWithoutReadingThePartialFile) {
  TestDir dir;
  auto data = patterned(1 << 20);
  BlobServer srv(cutOnceThenServe(data, 300000));
  auto dest = dir / "f";
  EXPECT_NE(failure([&] { get(srv, dest, data.size()); }), "(no error)");
  auto part = partialPath(dest);
  // Change a byte behind the download's back, keeping length and time: a resume that
  // used the saved state cannot notice, one that read the file again would.
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  {
    int fd = ::open(part.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, 10), 1);
    ::close(fd);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
  }
  int64_t held = sizeOf(part);
  EXPECT_EQ(get(srv, dest, data.size()), sha256Hex(data));
  EXPECT_EQ(srv.requests().at(1).range, "bytes=" + std::to_string(held) + "-");
}

// The bytes of the writes to one file, by the way they went; with `refuse`, every
// write straight to the drive fails as on a file system that takes the flag but not
// such writes.
struct WriteWays {
  std::string path;
  bool refuse = false;
  std::atomic<int64_t> straight{0}, cached{0};
  explicit WriteWays(std::string p, bool refuseStraight) : path(std::move(p)), refuse(refuseStraight) {
    setWriteFault([this](const std::string& at, size_t n, bool direct) {
      if (at != path) return 0;
      if (direct && refuse) return EINVAL;
      (direct ? straight : cached) += static_cast<int64_t>(n);
      return 0;
    });
  }
  ~WriteWays() { setWriteFault(nullptr); }
};

// A large file goes to the drive past the system's cache, but for the pieces that do
// not start and end on the boundary (the first of a resumed file, the last): those,
// and everything on a file system that refuses such writes, go through the cache.
// Either way every byte is written once and the file and its hash come out whole.
TEST(Download, ALargeFileIsWrittenPastTheCacheWhereTheFileSystemTakesIt) {
  TestDir dir;
  {
    File probe(dir / "probe", kOpenReadWrite | kOpenCreate);
    if (!probe.setDirect(true)) GTEST_SKIP() << "this file system takes no writes past its cache";
  }
  const int64_t kPiece = 1 << 20;  // the download's buffer
  auto data = patterned((6 << 20) + 123);
  struct Case {
    size_t cut;  // bytes of a first attempt that broke off (0: none)
    bool refuse;
  };
  for (const Case& k : {Case{0, false}, Case{300001, false}, Case{0, true}, Case{300001, true}}) {
    SCOPED_TRACE(::testing::Message() << "cut " << k.cut << ", refused " << k.refuse);
    auto dest = dir / ("f" + std::to_string(k.cut) + (k.refuse ? "r" : ""));
    BlobServer srv(k.cut ? cutOnceThenServe(data, k.cut) : serveFile(data));
    if (k.cut) {
      EXPECT_NE(failure([&] { get(srv, dest, data.size()); }), "(no error)");
      ASSERT_EQ(sizeOf(partialPath(dest)), static_cast<int64_t>(k.cut));
    }
    WriteWays ways(partialPath(dest).string(), k.refuse);
    // A receiver slower than its origin, as on a busy disk: a pause after every read
    // lets the origin's next bytes arrive, so buffers go on full, not as the bytes
    // trickle in.
    Limiter slow(1, {[] { return Clock::time_point{}; }, [](const Context&, Duration) {
                       std::this_thread::sleep_for(5ms);
                       return true;
                     }});
    EXPECT_EQ(get(srv, dest, data.size(), {}, {}, kBg, &slow), sha256Hex(data));
    EXPECT_EQ(readFile(partialPath(dest)), data);
    EXPECT_EQ(ways.straight + ways.cached, static_cast<int64_t>(data.size() - k.cut));
    if (k.refuse)
      EXPECT_EQ(ways.straight, 0);
    else
      EXPECT_LT(ways.cached, 2 * kPiece);
  }
}

#ifdef CUEBOLT_HAS_REFUSING_FS
// The same on a real mount: a small FUSE file system that refuses read-write opens
// of existing files the way gvfs does. It needs root and /dev/fuse.
TEST(Download, ResumesOnARealMountThatRefusesReadWriteOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the test file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  TestDir dir;
  const fs::path backing = dir / "backing", point = dir / "point";
  fs::create_directories(backing);
  fs::create_directories(point);
  struct stat before {};
  ASSERT_EQ(::stat(point.c_str(), &before), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(built::kRefusingFs, "refusing_fs", backing.c_str(), point.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Mounted {
    fs::path point;
    pid_t pid;
    ~Mounted() {
      ::umount2(point.c_str(), MNT_DETACH);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } mounted{point, pid};
  // Mounted once the folder is on another device; a system that refuses the mount
  // ends the program.
  bool up = false;
  for (auto until = Clock::now() + 10s; !up && Clock::now() < until;) {
    struct stat now {};
    up = ::stat(point.c_str(), &now) == 0 && now.st_dev != before.st_dev;
    if (!up && ::waitpid(pid, nullptr, WNOHANG) == pid) GTEST_SKIP() << "the system refused the FUSE mount";
    if (!up) std::this_thread::sleep_for(20ms);  // polling for the mount, bounded above
  }
  ASSERT_TRUE(up) << "the test file system did not mount within 10 s";

  writeBytes(point / "probe", "x");
  int fd = ::open((point / "probe").c_str(), O_RDWR);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EOPNOTSUPP);  // as gvfs answers
  if (fd >= 0) ::close(fd);

  auto data = patterned(300000);
  BlobServer srv(cutOnceThenServe(data, 100000));
  const fs::path dest = point / "clip.mov";
  EXPECT_EQ(failure([&] { get(srv, dest, data.size()); }), "thiếu dữ liệu: 100000/300000 byte");
  EXPECT_EQ(get(srv, dest, data.size()), sha256Hex(data));
  EXPECT_EQ(srv.requests().at(1).range, "bytes=100000-");
  finish(dest);
  EXPECT_EQ(readFile(backing / "clip.mov"), data);
}
#endif

// A failed write ends the download at once with the write's error, even while the
// origin keeps the connection open, and the hash state of the failed attempt is not
// kept: the next attempt hashes the partial file's bytes and the result is right.
TEST(Download, AFailedWriteEndsTheDownloadWithItsErrorAndTheResumeHashesWhatIsOnDisk) {
  // {file size, bytes sent before the silence, the most a file may grow to}: one
  // small enough for the caller's thread, one for the writing thread.
  struct Case {
    size_t size, sent, limit;
  };
  for (const Case& k : {Case{(3 << 20) / 2, 1 << 20, (3 << 20) / 4}, Case{6 << 20, 3 << 20, (5 << 20) / 2}}) {
    SCOPED_TRACE(k.size);
    TestDir dir;
    auto data = patterned(k.size);
    std::atomic<int> calls{0};
    BlobServer srv([&](Conn& c, const Req& r) {
      if (calls++ == 0) {
        c.head(200, data.size());
        c.send(data.substr(0, k.sent));  // past the limit below, then silence
        c.holdUntilClientCloses();
      } else {
        serveFile(data)(c, r);
      }
    });
    std::string text;
    auto t0 = Clock::now();
    {
      // Files of this process may not grow past the limit: writes beyond fail (EFBIG).
      struct rlimit was {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
      auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = was;
      small.rlim_cur = k.limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      text = failure([&] { get(srv, dir / "f", data.size(), {}, std::chrono::seconds(20)); });
      ::setrlimit(RLIMIT_FSIZE, &was);
      ::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));  // not the 20 s of silence
    EXPECT_EQ(text.rfind("write ", 0), 0u) << text;
    auto kept = readFile(dir / "f.cbtpart");
    EXPECT_LE(kept.size(), k.limit);
    EXPECT_EQ(kept, data.substr(0, kept.size()));
    EXPECT_EQ(get(srv, dir / "f", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(1).range, "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(readFile(dir / "f.cbtpart"), data);
  }
}

// The receiving node is killed in the middle of a file and started again: the
// resume asks exactly for what the partial file lacks, and the result is whole.
TEST(Download, KillAndRestartResumesWithoutWritingAByteTwiceOrLosingOne) {
  TestDir dir;
  auto data = patterned(8 << 20);
  auto dest = dir / "big.mov";
  int ready[2];
  int address[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(address), 0);
  // The receiver is forked before the origin starts its threads: a fork taken while
  // another thread holds an allocator lock leaves the child waiting on it for ever
  // once the download starts threads of its own. The child learns the address
  // through a pipe instead.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buf[256];
    ssize_t got = ::read(address[0], buf, sizeof buf);
    if (got <= 0) ::_exit(1);
    const std::string url(buf, static_cast<size_t>(got));
    bool told = false;
    try {
      download(Context::background(), url, "", kPeerHeaders, dest, static_cast<int64_t>(data.size()), nullptr,
               [&](int64_t n) {
                 if (!told && n > 0) {  // reported only after the bytes were written
                   told = true;
                   (void)!::write(ready[1], "x", 1);
                 }
               },
               std::chrono::seconds(60));
    } catch (const std::exception& e) {
      fprintf(stderr, "child: %s\n", e.what());
    }
    ::_exit(0);
  }
  std::atomic<int> calls{0};
  BlobServer srv([&](Conn& c, const Req& r) {
    if (calls++ == 0) {
      c.head(200, data.size());
      c.send(data.substr(0, 4 << 20));
      c.holdUntilClientCloses();  // until the receiver dies
    } else {
      serveFile(data)(c, r);
    }
  });
  // Whatever ends the test, the receiver does not outlive it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reaper{child};
  const std::string url = srv.url();
  ASSERT_EQ(::write(address[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the receiver never got its first bytes";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  reaper.pid = 0;
  for (int fd : {ready[0], ready[1], address[0], address[1]}) ::close(fd);

  auto part = partialPath(dest);
  auto before = readFile(part);
  ASSERT_GT(before.size(), 0u);
  EXPECT_EQ(before, data.substr(0, before.size()));  // nothing but the file's first bytes

  EXPECT_EQ(get(srv, dest, data.size()), sha256Hex(data));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(before.size()) + "-");
  EXPECT_EQ(srv.bodies().at(1), data.size() - before.size());
  finish(dest);
  EXPECT_EQ(readFile(dest), data);
}

}  // namespace
}  // namespace cuebolt::transfer
