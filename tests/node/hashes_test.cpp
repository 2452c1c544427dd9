// Origin file hashes: the long-polled hash request, the hashing runs and the hash
// cache they share.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "node/state/hashcache.h"
#include "origin_rig.h"
#include "transfer/sha256.h"

namespace cuebolt::test {
namespace {

Json hashOf(OriginRig& o, const std::string& job, const std::string& idx, const std::string& wait) {
  auto r = o.peer("/api/v1/hash/" + job + "/" + idx + "?wait=" + wait);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

TEST(Hash, AnswersNotReadyAtOnceThenTheHashOnceTheRunStoredIt) {
  OriginRig o;
  auto a = o.file("a.mov", "first file");
  auto job = o.addJob({a});
  // The first look starts the run and, with no wait, answers before it ends.
  auto first = o.peer("/api/v1/hash/" + job + "/0?wait=abc");
  EXPECT_EQ(first.body, "{\"err\":\"\",\"hash\":\"\",\"ready\":false}\n");
  auto ready = hashOf(o, job, "0", "20");
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["hash"], transfer::sha256Hex("first file"));
  EXPECT_EQ(ready["err"], "");
  EXPECT_EQ(o.n->store().jobCopy(job)->files[0].hash, transfer::sha256Hex("first file"));

  // A stored hash is given even after the source changed (the bytes endpoint then
  // refuses the file).
  writeFileAtomic(a, "changed", 0644);
  EXPECT_EQ(hashOf(o, job, "0", "-5")["hash"], transfer::sha256Hex("first file"));

  for (std::string bad : {job + "/1", job + "/-1", std::string("nojob/0")}) {
    auto r = o.peer("/api/v1/hash/" + bad + "?wait=20");
    EXPECT_EQ(r.body, "{\"err\":\"không có file này\",\"hash\":\"\",\"ready\":false}\n") << bad;
  }
}

TEST(Hash, AMissingOrChangedSourceIsSaidAndTheOthersAreHashed) {
  OriginRig o;
  auto a = o.file("a.mov", "aaa");
  auto b = o.file("b.mov", "bbb");
  auto c = o.file("c.mov", "ccc");
  auto job = o.addJob({a, b, c});
  fs::remove(b);
  EXPECT_EQ(hashOf(o, job, "1", "20")["err"], "file gốc đã thay đổi");
  EXPECT_EQ(hashOf(o, job, "0", "20")["hash"], transfer::sha256Hex("aaa"));
  EXPECT_EQ(hashOf(o, job, "2", "20")["hash"], transfer::sha256Hex("ccc"));

  auto d = o.file("d.mov", "ddd");
  auto job2 = o.addJob({d});
  fs::last_write_time(d, fs::last_write_time(d) + std::chrono::seconds(3));
  EXPECT_EQ(hashOf(o, job2, "0", "20")["err"], "file gốc đã thay đổi") << "touched before it was hashed";
  EXPECT_TRUE(o.n->store().jobCopy(job2)->files[0].hash.empty());
}

TEST(Hash, ASmallFileAskedForIsHashedAtOnceWhileTheRunIsHeldUpElsewhere) {
  // Declared before the node, so they outlive the runs it ends on stopping.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  OriginRig o;
  // The run goes through the files in order and is stuck on the first: its read is
  // held until the test ends.
  o.n->jobs().onHashRead([&](const fs::path& p) {
    if (p.filename() != "stuck.mov") return;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return released; });
  });
  // Lets the run go on whatever the test's end, so the node can stop.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      {
        std::lock_guard lk(mu);
        released = true;
      }
      cv.notify_all();
    }
  } release{mu, cv, released};
  auto stuck = o.file("stuck.mov", "sss");
  auto b = o.file("b.mov", "bbb");
  auto job = o.addJob({stuck, b}, false);

  auto answer = hashOf(o, job, "1", "1");
  EXPECT_EQ(answer["ready"], true) << answer.dump();
  EXPECT_EQ(answer["hash"], transfer::sha256Hex("bbb"));
  EXPECT_EQ(o.n->store().jobCopy(job)->files[1].hash, transfer::sha256Hex("bbb"));
}

TEST(Hash, TheRunAndARequestThatMeetOnAFileReadItOnce) {
  OriginRig o;
  auto a = o.file("a.mov", "aaa");
  auto b = o.file("b.mov", "bbb");
  auto job = o.addJob({a, b});
  // The first read of a.mov is held until the other side (the run or the request,
  // whichever came second) has had time to reach the same file.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> reads;
  bool held = false, go = false, waited = false;
  o.n->jobs().onHashWait([&] {
    std::lock_guard lk(mu);
    waited = true;
    cv.notify_all();
  });
  o.n->jobs().onHashRead([&](const fs::path& p) {
    std::unique_lock lk(mu);
    ++reads[p.filename().string()];
    if (held) {
      cv.notify_all();
      return;
    }
    held = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return go; });
  });
  // The request starts the run and hashes its small file itself: both go for a.mov.
  std::thread ask([&] { EXPECT_EQ(hashOf(o, job, "0", "20")["hash"], transfer::sha256Hex("aaa")); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
  }
  {
    // The other side has reached a.mov once it waits for it (or, were the file read
    // twice, once it reads it too).
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return waited || reads["a.mov"] >= 2; }));
    go = true;
  }
  cv.notify_all();
  ask.join();
  // Whether the run or this request reads b.mov, the other takes its hash.
  EXPECT_EQ(hashOf(o, job, "1", "20")["hash"], transfer::sha256Hex("bbb"));
  o.n->jobs().onHashRead({});
  o.n->jobs().onHashWait({});
  std::lock_guard lk(mu);
  EXPECT_EQ(reads, (std::map<std::string, int>{{"a.mov", 1}, {"b.mov", 1}}));
}

TEST(Hash, ANodeThatIsNotTheOriginIsNeverReady) {
  OriginRig o;
  node::JobRec rec;
  rec.job.id = "accepted";
  rec.job.files.push_back(node::FileSpec{.idx = 0, .name = "x.mov", .size = 3});
  o.n->store().add(rec);
  EXPECT_EQ(o.peer("/api/v1/hash/accepted/0?wait=1").body, "{\"err\":\"\",\"hash\":\"\",\"ready\":false}\n");
}

TEST(HashCache, KnowsAFileOnlyWhileItsSizeAndTimeStayAndEmptiesPastItsLimit) {
  TempDir d;
  auto p = d / "f.bin";
  writeFileAtomic(p, "abc", 0644);
  node::HashCache cache(2);
  cache.note(p, "h1");
  EXPECT_EQ(cache.known(p), "h1");
  EXPECT_EQ(cache.known(d.path() / "." / "f.bin"), "h1") << "the cleaned path is the key";
  cache.note(p, "");
  EXPECT_EQ(cache.known(p), "h1") << "an empty hash stores nothing";
  cache.note(d / "missing", "h2");
  EXPECT_EQ(cache.size(), 1u) << "a file that cannot be read stores nothing";
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
  EXPECT_EQ(cache.known(p), "") << "a new modification time";
  cache.note(p, "h3");
  writeFileAtomic(p, "abcd", 0644);
  fs::last_write_time(p, fs::last_write_time(p));
  EXPECT_EQ(cache.known(p), "") << "a new size";

  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(d / ("g" + std::to_string(i)));
    writeFileAtomic(files.back(), "x", 0644);
  }
  cache.note(files[0], "a");
  cache.note(files[1], "b");
  EXPECT_EQ(cache.size(), 3u) << "one past the limit is still kept";
  cache.note(files[2], "c");
  EXPECT_EQ(cache.size(), 1u) << "emptied before the new entry went in";
  EXPECT_EQ(cache.known(files[2]), "c");
  EXPECT_EQ(cache.known(files[0]), "");
}

}  // namespace
}  // namespace cuebolt::test
