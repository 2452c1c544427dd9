// The staging folder's cleaning and whether a sender receives its own job.
#include <gtest/gtest.h>

#include "base/files.h"
#include "jobs_fixture.h"
#include "node/common/log.h"

namespace cuebolt::test {
namespace {

// The first test lays out a staging folder by hand, back-dates its entries with age() and gives
// the store two jobs whose sources lie there, then checks what one cleanStaging() call leaves on
// disk and in the log. The second needs no files or jobs: it builds one node per table row, since
// the settings go in while the node is made, and asks selfTarget() for its answer.
void age(const fs::path& p, std::chrono::hours h) {
  setModTime(p, fs::file_time_type::clock::now() - h);
}

TEST(CleanStaging, KeepsYoungAndStillNeededEntriesAndRemovesTheRest) {
  LocalNode ln;
  const fs::path st = ln->receiver().stagingDir();
  EXPECT_EQ(st, ln.dir / "media" / ".Cuebolt-staging");
  ln->receiver().cleanStaging();  // no folder yet: nothing happens
  for (const char* e : {"young", "needed", "done", "old file.mov"}) {
    if (std::string(e).find('.') == std::string::npos) {
      fs::create_directories(st / e / "sub");
      writeFileAtomic(st / e / "sub" / "a.mov", "x");
      // Aged once everything inside is made, because a new entry renews its folder's time; each
      // level is set by itself, as a folder's time does not pass down.
      age(st / e / "sub" / "a.mov", std::chrono::hours(100));
      age(st / e / "sub", std::chrono::hours(100));
      age(st / e, std::chrono::hours(100));
    } else {
      writeFileAtomic(st / e, "x");
      age(st / e, std::chrono::hours(100));
    }
  }
  writeFileAtomic(st / "young" / "new.mov", "x");  // touched now, deep inside
  // The write renewed this folder's own time, so it goes back to 100 hours: new.mov alone is
  // young, and the entry survives only if times below the top level count.
  age(st / "young", std::chrono::hours(100));

  // A job of this node still waiting on one target (held counts as unfinished)...
  auto j1 = makeJob("j1", ln.id(), {"t1", "t2"}, 1);
  JobRec r1;
  r1.job = j1;
  r1.src = {(st / "needed" / "sub" / "a.mov").string()};
  ln->store().add(r1);
  ln->store().merge("j1", "t1", 0, state("saved", 2));
  // t1 has finished but t2 has not: one open target must keep the source's whole entry, though
  // everything in it is 100 hours old.
  ln->store().merge("j1", "t2", 0, state("ready", 2));
  // ...and one finished on every target.
  JobRec r2;
  r2.job = makeJob("j2", ln.id(), {"t1"}, 1);
  r2.src = {(st / "done" / "sub" / "a.mov").string()};
  ln->store().add(r2);
  ln->store().merge("j2", "t1", 0, state("done", 2));

  ln->receiver().cleanStaging();
  EXPECT_TRUE(fs::exists(st / "young"));
  EXPECT_TRUE(fs::exists(st / "needed"));
  EXPECT_FALSE(fs::exists(st / "done"));
  EXPECT_FALSE(fs::exists(st / "old file.mov"));
  std::set<std::string> logged;
  for (const auto& l : ln->log().since(0, 0)) logged.insert(l.msg);
  EXPECT_TRUE(logged.count("đã dọn thư mục tạm done"));
  EXPECT_TRUE(logged.count("đã dọn thư mục tạm old file.mov"));
}

TEST(SelfTarget, FollowsTheRequestThenTheSettings) {
  struct Case {
    const char* why;
    // Unset leaves the choice to the settings. receive=false beats even an explicit yes;
    // useResolume=false stops replace jobs alone, so the default copy row wants true with Resolume
    // unused and selfOff set.
    std::optional<bool> self;
    bool copy, receive, useResolume, selfOff, copyExcludedSelf, want;
  } cases[] = {
      {"asked, receives, uses Resolume", true, false, true, true, false, false, true},
      {"asked, but takes no files", true, false, false, true, false, false, false},
      {"asked, replace job without Resolume", true, false, true, false, false, false, false},
      {"asked, copy job without Resolume", true, true, true, false, false, false, true},
      {"asked not to", false, true, true, true, false, false, false},
      {"replace job by default", std::nullopt, false, true, true, false, false, true},
      {"replace job, own sends off", std::nullopt, false, true, true, true, false, false},
      {"copy job by default", std::nullopt, true, true, false, true, false, true},
      {"copy job, unticked in the copy box", std::nullopt, true, true, true, false, true, false},
      {"copy job, takes no files", std::nullopt, true, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    LocalNode ln([&](node::Config& cfg) {
      cfg.receive = c.receive;
      cfg.useResolume = c.useResolume;
      cfg.selfOff = c.selfOff;
      if (c.copyExcludedSelf) cfg.copyExcluded = {cfg.nodeId};
    });
    node::JobRequest r;
    r.self = c.self;
    r.copy = c.copy;
    EXPECT_EQ(ln->receiver().selfTarget(r), c.want) << c.why;
  }
}

}  // namespace
}  // namespace cuebolt::test
