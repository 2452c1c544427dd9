#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "download_util.h"
#include "transfer/fileio.h"
#include "transfer/parthash.h"

namespace cuebolt::transfer {
namespace {

using namespace dltest;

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

  EXPECT_TRUE(finish(dir / "clip.mov", {}, true));  // meant to take the old clip's place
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
    setOpenFault([this](const std::string& path, unsigned flags) {
      if (path != part.string() || !fs::exists(part)) return 0;
      if ((flags & kOpenAccess) == kOpenReadWrite) return EOPNOTSUPP;
      if (refuseAppend && (flags & kOpenAppend)) return EOPNOTSUPP;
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

// The receiver syncs a complete file through the handle the download wrote it with;
// a download that fails hands nothing over.
TEST(Download, ACompleteFileIsHandedOverOpenWhenAsked) {
  TestDir dir;
  struct Case {
    const char* why;
    int64_t size;  // of the file served
    std::string held;
    bool complete;
  };
  const Case cases[] = {
      {"small, one thread", 100 << 10, "", true},
      {"large, three threads", (3 << 20) + 7, "", true},
      {"held whole already", 5, "12345", true},
      {"the body ends early", 200, "", false},
  };
  for (const auto& c : cases) {
    const auto data = c.held.empty() ? patterned(static_cast<size_t>(c.size)) : c.held;
    BlobServer srv(serveFile(c.complete ? data : data.substr(0, 10)));
    const fs::path dest = dir / (std::string(c.why) + ".mov");
    if (!c.held.empty()) writeBytes(partialPath(dest), c.held);
    File kept;
    try {
      download(kBg, srv.url(), "", kPeerHeaders, dest, static_cast<int64_t>(data.size()), nullptr, {}, Duration::zero(),
               nullptr, &kept);
    } catch (const Error&) {
      EXPECT_FALSE(c.complete) << c.why;
    }
    EXPECT_EQ(kept.isOpen(), c.complete) << c.why;
    if (!c.complete) continue;
    EXPECT_EQ(kept.path(), partialPath(dest).string()) << c.why;
    EXPECT_EQ(kept.info().size, static_cast<int64_t>(data.size())) << c.why;
    kept.sync();
  }
}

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

// A large body's writing thread (the one its first progress report runs on) is the
// one the download before used: a job's files take no fresh threads or buffers each.
// A download that failed (silent too long) leaves them fit for the next, whose file
// and hash are whole.
TEST(Download, SuccessiveLargeDownloadsReuseTheirThreadsAfterFailuresToo) {
  TestDir dir;
  auto data = patterned(kLargeBody);
  thread_local int downloadsSeen = 0;  // on a thread made afresh, 0 again
  auto firstReport = [](std::vector<int>& seen) {
    return [&seen, caller = std::this_thread::get_id(), first = true](int64_t) mutable {
      if (!first || std::this_thread::get_id() == caller) return;
      first = false;
      seen.push_back(downloadsSeen++);
    };
  };
  std::atomic<int> calls{0};
  BlobServer srv([&](Conn& c, const Req& r) {
    const int n = calls++;
    if (n == 1) {  // silent after its first bytes
      c.head(200, data.size());
      c.send(data.substr(0, 2 << 20));
      c.holdUntilClientCloses();
    } else {
      serveFile(data)(c, r);
    }
  });
  std::vector<int> seen;
  EXPECT_EQ(get(srv, dir / "a", data.size(), firstReport(seen)), sha256Hex(data));
  EXPECT_EQ(failure([&] { get(srv, dir / "b", data.size(), firstReport(seen), std::chrono::seconds(1)); }),
            "mạng im lặng quá 1s");
  EXPECT_EQ(get(srv, dir / "c", data.size(), firstReport(seen)), sha256Hex(data));
  EXPECT_EQ(get(srv, dir / "d", data.size(), firstReport(seen)), sha256Hex(data));
  EXPECT_EQ(readFile(dir / "d.cbtpart"), data);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << "a download's writing thread was made afresh";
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
  // A refused connection reads wholly in the pages' language, naming the address.
  const std::string where = closed.substr(7, closed.find('/', 7) - 7);
  EXPECT_EQ(failure([&] { download(kBg, closed, "", {}, dir / "g", 1000, nullptr, {}, {}); }),
            "máy " + where + " từ chối kết nối");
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

TEST(PartHash, TheTableKeepsAtMost512States) {
  TestDir dir;
  PartHashes table;
  Sha256 h;
  h.update("x", 1);
  std::vector<FileInfo> stats;
  for (int i = 0; i < 513; ++i) {
    auto p = dir / ("p" + std::to_string(i));
    writeBytes(p, "x");
    File f(p, kOpenRead);
    table.save(p.string(), f, h);
    stats.push_back(f.info());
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
  table.save((dir / "p512").string(), File(dir / "p512", kOpenRead), h);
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
  File f(p, kOpenRead);
  table.save(p.string(), f, h);
  FileInfo st = f.info();
  Sha256 back;
  EXPECT_TRUE(table.load(p.string(), st, back));
  EXPECT_EQ(back.hex(), h.hex());
  auto longer = st;
  longer.size++;
  EXPECT_FALSE(table.load(p.string(), longer, back));
  auto touched = st;
  touched.modNs += 100;  // the finest step every system keeps
  EXPECT_FALSE(table.load(p.string(), touched, back));
  table.drop(p.string());
  EXPECT_FALSE(table.load(p.string(), st, back));

  writeBytes(dir / "empty", "");  // an empty partial file has nothing worth saving
  File empty(dir / "empty", kOpenRead);
  table.save((dir / "empty").string(), empty, Sha256());
  st = empty.info();
  EXPECT_FALSE(table.load((dir / "empty").string(), st, back));
}

TEST(FinishAndDiscard, AFailedRenameKeepsBothFiles) {
  TestDir dir;
  fs::create_directories(dir / "dest" / "inside");  // a folder cannot be replaced by a file
  writeBytes(dir / "dest.cbtpart", "new");
  EXPECT_THROW(finish(dir / "dest", {}, true), Error);
  EXPECT_EQ(readFile(dir / "dest.cbtpart"), "new");
  EXPECT_TRUE(fs::exists(dir / "dest" / "inside"));
  discard(dir / "dest");
  EXPECT_FALSE(fs::exists(dir / "dest.cbtpart"));
  discard(dir / "dest");  // nothing left to remove: no complaint
}

// A name is chosen free when a receive begins, and someone may put a file there
// before it ends: that file is never replaced, by a received file or a local copy.
TEST(FinishAndDiscard, AFileMadeAtTheNameMeanwhileIsNeverReplaced) {
  TestDir dir;
  writeBytes(dir / "src.mov", "received");
  writeBytes(dir / "clip.mov", "the user's");
  fs::create_directories(dir / "folder.mov");
  for (const char* name : {"clip.mov", "folder.mov"}) {
    const fs::path dst = dir / name;
    writeBytes(partialPath(dst), "received");
    EXPECT_FALSE(finish(dst)) << name;
    EXPECT_EQ(readFile(partialPath(dst)), "received") << name;  // kept for another name
    EXPECT_TRUE(finish(dst, dir / "next.mov")) << name;
    EXPECT_EQ(readFile(dir / "next.mov"), "received") << name;
    EXPECT_FALSE(fs::exists(partialPath(dst))) << name;
    fs::remove(dir / "next.mov");
    EXPECT_THROW(copyLocal(kBg, dir / "src.mov", dst, nullptr, {}), Error) << name;
    discard(dst);
  }
  EXPECT_EQ(readFile(dir / "clip.mov"), "the user's");
  EXPECT_TRUE(fs::is_directory(dir / "folder.mov"));
}

// A file is only as lasting as its name: both ways a file takes its final name
// return after a sync of its folder that began once the name was there.
TEST(FinishAndDiscard, TheFinalNameIsSyncedIntoItsFolderBeforeTheCallReturns) {
  TestDir dir;
  writeBytes(dir / "src.mov", "bytes");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> land;
  };
  const Case cases[] = {
      {"finished.mov",
       [](const fs::path& dst) {
         writeBytes(partialPath(dst), "bytes");
         finish(dst);
       }},
      {"copied.mov", [&](const fs::path& dst) { copyLocal(kBg, dir / "src.mov", dst, nullptr, {}); }},
  };
  for (const auto& c : cases) {
    const fs::path dst = dir / c.name;
    std::mutex m;
    std::vector<std::pair<std::string, bool>> syncs;  // the folder, and whether the name was in it
    setFolderSyncHook([&](const std::string& folder) {
      std::lock_guard g(m);
      syncs.emplace_back(folder, fs::exists(dst) && !fs::exists(partialPath(dst)));
    });
    c.land(dst);
    setFolderSyncHook(nullptr);
    ASSERT_EQ(syncs.size(), 1u) << c.name;
    EXPECT_EQ(syncs[0].first, dir.path.lexically_normal().string()) << c.name;
    EXPECT_TRUE(syncs[0].second) << c.name << ": the folder was synced before the rename";
    EXPECT_EQ(readFile(dst), "bytes") << c.name;
  }
}

// Callers share syncs, but never one that began before their own call: a name
// renamed while a sync runs may have missed it.
TEST(SyncFolder, ACallerThatComesDuringASyncWaitsForOneThatBeginsAfterIt) {
  TestDir dir;
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  bool release = false;
  int begunWhenSecondReturned = -1;
  setFolderSyncHook([&](const std::string&) {
    std::unique_lock lk(m);
    ++begun;
    cv.notify_all();
    if (begun == 1) cv.wait(lk, [&] { return release; });  // the first sync is held
  });
  std::thread first([&] { syncFolder(dir.path); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return begun == 1; }));
  }
  std::thread second([&] {
    syncFolder(dir.path);
    std::lock_guard g(m);
    begunWhenSecondReturned = begun;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard g(m);
    EXPECT_EQ(begunWhenSecondReturned, -1) << "returned while the sync that began before it ran";
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  setFolderSyncHook(nullptr);
  EXPECT_EQ(begunWhenSecondReturned, 2);
  EXPECT_THROW(syncFolder(dir / "missing"), Error);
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
