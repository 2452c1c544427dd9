#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/files.h"
#include "blob_server.h"
#include "testdir.h"
#include "transfer/download.h"
#include "transfer/errors.h"
#include "transfer/fileio.h"
#include "transfer/parthash.h"
#include "transfer/sha256.h"
#include "background.h"

namespace cuebolt::transfer {
namespace {

using testing::BlobServer;
using testing::Conn;
using testing::Req;
using testing::cutOnceThenServe;
using testing::serveFile;

using test::kBg;
const Header kPeerHeaders = {{"X-Cbt-Group", {"g1"}}, {"X-Cbt-From", {"node-b"}}};

std::string get(const BlobServer& srv, const fs::path& dest, int64_t size, const Progress& progress = {},
                Duration idle = Duration::zero(), const Context& ctx = kBg, Limiter* limiter = nullptr) {
  return download(ctx, srv.url(), "", kPeerHeaders, dest, size, limiter, progress, idle);
}

// The error text of a download that must fail.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

int64_t sizeOf(const fs::path& p) { return static_cast<int64_t>(fs::file_size(p)); }

TEST(Download, EmptyFileNeedsNoRequest) {
  TestDir dir;
  BlobServer srv(serveFile(""));
  EXPECT_EQ(get(srv, dir / "e.mov", 0), sha256Hex(""));
  EXPECT_TRUE(fs::exists(dir / "e.mov.cbtpart"));
  EXPECT_TRUE(srv.requests().empty());
  finish(dir / "e.mov");
  EXPECT_EQ(sizeOf(dir / "e.mov"), 0);
  EXPECT_FALSE(fs::exists(dir / "e.mov.cbtpart"));
}

TEST(Download, FetchesTheWholeFileThenFinishTakesTheName) {
  TestDir dir;
  auto data = patterned(3 * 1048576 + 5);
  BlobServer srv(serveFile(data));
  writeBytes(dir / "clip.mov", "old clip");
  std::vector<int64_t> seen;
  auto hash = get(srv, dir / "clip.mov", data.size(), [&](int64_t n) { seen.push_back(n); });
  EXPECT_EQ(hash, sha256Hex(data));
  EXPECT_EQ(readFile(dir / "clip.mov"), "old clip");  // untouched until the caller finishes
  EXPECT_EQ(readFile(dir / "clip.mov.cbtpart"), data);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/blob/j/0");
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[0].group, "g1");
  EXPECT_EQ(reqs[0].from, "node-b");
  EXPECT_FALSE(reqs[0].acceptEncoding);

  finish(dir / "clip.mov");
  EXPECT_EQ(readFile(dir / "clip.mov"), data);
  EXPECT_FALSE(fs::exists(dir / "clip.mov.cbtpart"));
}

TEST(Download, AChunkedBodyIsReadToo) {
  TestDir dir;
  auto data = patterned(300000);
  BlobServer srv([&](Conn& c, const Req&) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (size_t off = 0; off < data.size(); off += 70000) {
      auto piece = data.substr(off, 70000);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
      c.send(len + piece + "\r\n");
    }
    c.send("0\r\n\r\n");
  });
  EXPECT_EQ(get(srv, dir / "f", data.size()), sha256Hex(data));
  EXPECT_EQ(readFile(dir / "f.cbtpart"), data);
}

TEST(Download, ShortBodyIsResumedWhereItStopped) {
  TestDir dir;
  auto data = patterned(2000);
  BlobServer srv(cutOnceThenServe(data, 1000));  // and the connection ends
  EXPECT_EQ(failure([&] { get(srv, dir / "f", 2000); }), "thiếu dữ liệu: 1000/2000 byte");
  EXPECT_EQ(sizeOf(dir / "f.cbtpart"), 1000);
  EXPECT_EQ(get(srv, dir / "f", 2000), sha256Hex(data));
  EXPECT_EQ(srv.requests().at(1).range, "bytes=1000-");
  EXPECT_EQ(srv.bodies().at(1), 1000u);  // only the missing half came again
  EXPECT_EQ(readFile(dir / "f.cbtpart"), data);
}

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

TEST(Download, AfterARestartThePartialFileIsHashedFromItsBytes) {
  TestDir dir;
  auto data = patterned(700000);
  BlobServer srv(serveFile(data));
  auto dest = dir / "f";
  writeBytes(partialPath(dest), data.substr(0, 123457));  // no saved state for it
  partHashDrop(partialPath(dest).string());
  EXPECT_EQ(get(srv, dest, data.size()), sha256Hex(data));
  EXPECT_EQ(srv.requests().at(0).range, "bytes=123457-");
  EXPECT_EQ(readFile(partialPath(dest)), data);
}

TEST(Download, PartialFilesThatCannotBeContinuedStartOver) {
  TestDir dir;
  auto data = patterned(50000);
  {  // longer than the file: emptied before asking, no range sent
    BlobServer srv(serveFile(data));
    writeBytes(dir / "long.cbtpart", patterned(60000, 7));
    EXPECT_EQ(get(srv, dir / "long", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(0).range, "");
  }
  {  // the origin ignores the range: the body is the whole file, from byte 0
    BlobServer srv([&](Conn& c, const Req&) {
      c.head(200, data.size());
      c.send(data);
    });
    writeBytes(dir / "ign.cbtpart", patterned(1000, 9));  // not even the right bytes
    EXPECT_EQ(get(srv, dir / "ign", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(0).range, "bytes=1000-");
    EXPECT_EQ(readFile(dir / "ign.cbtpart"), data);
  }
  {  // 416 empties the partial file; the next attempt asks from the start
    std::atomic<int> calls{0};
    BlobServer srv([&](Conn& c, const Req& r) {
      if (calls++ == 0) {
        c.head(416, 0);
      } else {
        serveFile(data)(c, r);
      }
    });
    writeBytes(dir / "bad.cbtpart", data.substr(0, 10));
    EXPECT_EQ(failure([&] { get(srv, dir / "bad", data.size()); }), "range sai, tải lại từ đầu");
    EXPECT_EQ(sizeOf(dir / "bad.cbtpart"), 0);
    EXPECT_EQ(get(srv, dir / "bad", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(1).range, "");
  }
}

// A mount that will not open an existing file for reading and writing, as gvfs over
// SMB answers "operation not supported" while it takes appending and emptying opens.
struct RefusingMount {
  fs::path part;
  bool refuseAppend = false;
  explicit RefusingMount(fs::path p, bool noAppend = false) : part(std::move(p)), refuseAppend(noAppend) {
    setOpenFault([this](const std::string& path, int flags) {
      if (path != part.string() || !fs::exists(part)) return 0;
      if ((flags & O_ACCMODE) == O_RDWR) return EOPNOTSUPP;
      if (refuseAppend && (flags & O_APPEND)) return EOPNOTSUPP;
      return 0;
    });
  }
  ~RefusingMount() { setOpenFault(nullptr); }
};

TEST(Download, ResumesOnAMountThatRefusesReadWriteOpens) {
  TestDir dir;
  auto data = patterned(300000);
  {  // cut off mid-way, then resumed from the saved state by appending
    BlobServer srv(cutOnceThenServe(data, 100000));
    RefusingMount mount(partialPath(dir / "cut"));
    EXPECT_EQ(failure([&] { get(srv, dir / "cut", data.size()); }), "thiếu dữ liệu: 100000/300000 byte");
    EXPECT_EQ(get(srv, dir / "cut", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(1).range, "bytes=100000-");
    EXPECT_EQ(readFile(partialPath(dir / "cut")), data);
  }
  struct Case {
    const char* why;
    bool refuseAppend;
    const char* range;
  } cases[] = {
      {"after a restart the held bytes are read on their own", false, "bytes=100000-"},
      {"a mount that refuses appending too starts the part again", true, ""},
  };
  for (const auto& c : cases) {
    BlobServer srv(serveFile(data));
    auto dest = dir / (c.refuseAppend ? "again" : "restart");
    writeBytes(partialPath(dest), data.substr(0, 100000));
    partHashDrop(partialPath(dest).string());
    RefusingMount mount(partialPath(dest), c.refuseAppend);
    EXPECT_EQ(get(srv, dest, data.size()), sha256Hex(data)) << c.why;
    EXPECT_EQ(srv.requests().at(0).range, c.range) << c.why;
    EXPECT_EQ(readFile(partialPath(dest)), data) << c.why;
  }
}

#ifdef CUEBOLT_REFUSING_FS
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
    ::execl(CUEBOLT_REFUSING_FS, "refusing_fs", backing.c_str(), point.c_str(), static_cast<char*>(nullptr));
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

TEST(Download, StatusAnswers) {
  TestDir dir;
  {  // 409: the origin's file changed; the partial file stays for the caller to judge
    BlobServer srv([](Conn& c, const Req&) {
      c.head(409, 0);
    });
    writeBytes(dir / "a.cbtpart", "12345");
    try {
      get(srv, dir / "a", 100);
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrSourceChanged));
      EXPECT_EQ(e.text(), "file gốc đã thay đổi");
    }
    EXPECT_EQ(readFile(dir / "a.cbtpart"), "12345");
  }
  {  // anything else unexpected: the status with the first 512 bytes of the body
    std::string body = "máy gốc đang bận gửi" + std::string(1000, 'x');
    BlobServer srv([&](Conn& c, const Req&) {
      c.head(503, body.size());
      c.send(body);
    });
    try {
      get(srv, dir / "b", 100);
      FAIL();
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), 503);
      EXPECT_EQ(e.body(), body.substr(0, 512));
      EXPECT_EQ(e.text(), "máy gốc trả 503: " + body.substr(0, 512));
      EXPECT_TRUE(e.is(ErrStatus));
    }
  }
  {  // a partial answer to a request that asked for everything
    BlobServer srv([](Conn& c, const Req&) {
      c.head(206, 3);
      c.send("abc");
    });
    try {
      get(srv, dir / "c", 3);
      FAIL();
    } catch (const StatusError& e) {
      EXPECT_EQ(e.code(), 206);
    }
  }
}

TEST(Download, MoreBytesThanExpectedFailWithoutWritingThem) {
  TestDir dir;
  auto data = patterned(600000);
  BlobServer srv([&](Conn& c, const Req&) {
    auto more = data + patterned(100000, 3);
    c.head(200, more.size());
    c.send(more);
  });
  EXPECT_EQ(failure([&] { get(srv, dir / "f", data.size()); }), "máy gốc gửi thừa dữ liệu");
  auto kept = readFile(dir / "f.cbtpart");
  EXPECT_LT(kept.size(), data.size());
  EXPECT_EQ(kept, data.substr(0, kept.size()));  // only bytes that fitted
}

// A small body is received on the caller's thread, a large one through the writing
// and hashing threads: both paths are held to the same behaviour.
constexpr size_t kSmallBody = 5000;
constexpr size_t kLargeBody = 3 << 20;

TEST(Download, SilenceLongerThanTheIdleLimitEndsTheDownloadAndKeepsTheBytes) {
  for (size_t size : {kSmallBody, kLargeBody}) {
    SCOPED_TRACE(size);
    TestDir dir;
    auto data = patterned(size);
    std::atomic<int> calls{0};
    BlobServer srv([&](Conn& c, const Req& r) {
      if (calls++ == 0) {
        c.head(200, data.size());
        c.send(data.substr(0, 100));
        c.holdUntilClientCloses();
      } else {
        serveFile(data)(c, r);
      }
    });
    EXPECT_EQ(failure([&] { get(srv, dir / "f", data.size(), {}, std::chrono::seconds(1)); }),
              "mạng im lặng quá 1s");
    EXPECT_EQ(sizeOf(dir / "f.cbtpart"), 100);
    EXPECT_EQ(get(srv, dir / "f", data.size()), sha256Hex(data));
    EXPECT_EQ(srv.requests().at(1).range, "bytes=100-");
  }
}

TEST(Download, CancellingEndsWithTheCancellationNotTheSilenceMessage) {
  for (size_t size : {kSmallBody, kLargeBody}) {
    SCOPED_TRACE(size);
    TestDir dir;
    BlobServer srv([&](Conn& c, const Req&) {
      c.head(200, size);
      c.send("first bytes");
      c.holdUntilClientCloses();
    });
    auto ctx = kBg.child();
    try {
      get(srv, dir / "f", static_cast<int64_t>(size), [&](int64_t) { ctx.cancel(); }, std::chrono::seconds(1), ctx);
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrCanceled)) << e.text();
    }
    EXPECT_EQ(readFile(dir / "f.cbtpart"), "first bytes");
  }
}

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

TEST(Download, BindsToTheGivenLocalAddressAndReportsTransportErrors) {
  TestDir dir;
  auto data = patterned(1000);
  BlobServer srv(serveFile(data));
  EXPECT_EQ(download(kBg, srv.url(), "127.0.0.2", {}, dir / "f", 1000, nullptr, {}, {}), sha256Hex(data));
  EXPECT_EQ(srv.requests().at(0).peerIP, "127.0.0.2");

  std::string closed;
  {
    BlobServer gone(serveFile(data));
    closed = gone.url();
  }
  EXPECT_NE(failure([&] { download(kBg, closed, "", {}, dir / "g", 1000, nullptr, {}, {}); }), "(no error)");
}

TEST(Download, EveryByteIsChargedToTheLimiter) {
  TestDir dir;
  auto data = patterned(1 << 20);
  BlobServer srv(serveFile(data));
  std::vector<Duration> sleeps;
  Clock::time_point t{};
  Limiter l(1, {[&] { return t; }, [&](const Context&, Duration d) {
                  sleeps.push_back(d);
                  return true;
                }});
  EXPECT_EQ(get(srv, dir / "f", data.size(), {}, {}, kBg, &l), sha256Hex(data));
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), std::chrono::seconds(1));  // 1 MiB at 1 MiB/s, with time standing still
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

TEST(PartHash, TheTableKeepsAtMost512States) {
  TestDir dir;
  PartHashes table;
  Sha256 h;
  h.update("x", 1);
  std::vector<struct stat> stats;
  for (int i = 0; i < 513; ++i) {
    auto p = dir / ("p" + std::to_string(i));
    writeBytes(p, "x");
    int fd = ::open(p.c_str(), O_RDONLY);
    table.save(p.string(), fd, h);
    struct stat st {};
    ::fstat(fd, &st);
    stats.push_back(st);
    ::close(fd);
  }
  int restored = 0;
  for (int i = 0; i < 513; ++i) {
    Sha256 back;
    if (table.load((dir / ("p" + std::to_string(i))).string(), stats[i], back)) {
      ++restored;
      EXPECT_EQ(back.hex(), h.hex());
    }
  }
  EXPECT_EQ(restored, 512);
  // Saving a path the table holds again replaces it without dropping another.
  int fd = ::open((dir / "p512").c_str(), O_RDONLY);
  table.save((dir / "p512").string(), fd, h);
  ::close(fd);
  restored = 0;
  for (int i = 0; i < 513; ++i) {
    Sha256 back;
    restored += table.load((dir / ("p" + std::to_string(i))).string(), stats[i], back);
  }
  EXPECT_EQ(restored, 512);
}

TEST(PartHash, AStateIsUsedOnlyForTheSameLengthAndTime) {
  TestDir dir;
  PartHashes table;
  auto p = dir / "p";
  writeBytes(p, "abc");
  Sha256 h;
  h.update("abc", 3);
  int fd = ::open(p.c_str(), O_RDONLY);
  table.save(p.string(), fd, h);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  Sha256 back;
  EXPECT_TRUE(table.load(p.string(), st, back));
  EXPECT_EQ(back.hex(), h.hex());
  auto longer = st;
  longer.st_size++;
  EXPECT_FALSE(table.load(p.string(), longer, back));
  auto touched = st;
  touched.st_mtim.tv_nsec ^= 1;
  EXPECT_FALSE(table.load(p.string(), touched, back));
  table.drop(p.string());
  EXPECT_FALSE(table.load(p.string(), st, back));

  writeBytes(dir / "empty", "");  // an empty partial file has nothing worth saving
  fd = ::open((dir / "empty").c_str(), O_RDONLY);
  table.save((dir / "empty").string(), fd, Sha256());
  ::fstat(fd, &st);
  ::close(fd);
  EXPECT_FALSE(table.load((dir / "empty").string(), st, back));
}

TEST(FinishAndDiscard, AFailedRenameKeepsBothFiles) {
  TestDir dir;
  fs::create_directories(dir / "dest" / "inside");  // a folder cannot be replaced by a file
  writeBytes(dir / "dest.cbtpart", "new");
  EXPECT_THROW(finish(dir / "dest"), Error);
  EXPECT_EQ(readFile(dir / "dest.cbtpart"), "new");
  EXPECT_TRUE(fs::exists(dir / "dest" / "inside"));
  discard(dir / "dest");
  EXPECT_FALSE(fs::exists(dir / "dest.cbtpart"));
  discard(dir / "dest");  // nothing left to remove: no complaint
}

TEST(CopyLocal, CopiesThroughAFreshPartialFileAndHashesOnTheWay) {
  TestDir dir;
  auto data = patterned(2500000);
  writeBytes(dir / "src.mov", data);
  writeBytes(dir / "dst.mov.cbtpart", patterned(3000000, 5));  // left by an earlier failed copy
  std::vector<int64_t> seen;
  EXPECT_EQ(copyLocal(kBg, dir / "src.mov", dir / "dst.mov", nullptr, [&](int64_t n) { seen.push_back(n); }),
            sha256Hex(data));
  EXPECT_EQ(readFile(dir / "dst.mov"), data);
  EXPECT_FALSE(fs::exists(dir / "dst.mov.cbtpart"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 1 << 20);  // the first piece always reports

  EXPECT_THROW(copyLocal(kBg, dir / "missing", dir / "x", nullptr, {}), Error);
  auto cancelled = kBg.child();
  cancelled.cancel();
  try {
    copyLocal(cancelled, dir / "src.mov", dir / "y", nullptr, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  EXPECT_TRUE(fs::exists(dir / "y.cbtpart"));  // the caller discards it
  EXPECT_FALSE(fs::exists(dir / "y"));
}

}  // namespace
}  // namespace cuebolt::transfer
