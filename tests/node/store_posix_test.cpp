// The store's files on disk carry the owner's permission bits alone (POSIX modes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness/harness.h"
#include "store_fixture.h"

namespace cuebolt::node {
namespace {

TEST(Store, SavesOnlyAfterAChangeAndSurvivesARestart) {
  StoreDir d;
  {
    Store s(d.path);
    s.save();
    EXPECT_FALSE(fs::exists(s.path()));  // nothing changed: no file
    s.add(rec("j", 1));
    s.setItem("j", "me", 0, phase("downloading", "x"));
    s.save();
    struct stat st {};
    ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(s.path());
    s.save();  // saved already: not written again
    EXPECT_FALSE(fs::exists(s.path()));
    EXPECT_EQ(s.fileHash("j", 0), "");  // reading a hash changes nothing
    EXPECT_FALSE(s.fileHash("j", 3));
    s.save();
    EXPECT_FALSE(fs::exists(s.path()));
    s.remove("nothing");  // a delete marks the store changed even for an unknown id
    s.save();
    EXPECT_TRUE(fs::exists(s.path()));
  }
  Store back(d.path);
  ASSERT_TRUE(back.has("j"));
  auto it = back.getItem("j", "me", 0);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->phase, "downloading");
  EXPECT_EQ(it->seq, 1u);
}

// The undo record is on disk as soon as the call returns, with no whole save: a
// crash right after loses nothing, and a line cut short by a crash while it was
// written spoils neither the lines before it nor those written after the restart.
TEST(Store, UndoRecordsAreDurableAtOnceAndOutliveACrash) {
  StoreDir d;
  {
    Store s(d.path);
    s.add(rec("j", 1, 2));
    s.save();
    ASSERT_TRUE(s.addApplied("j", 1, cell(1)));
    ASSERT_TRUE(s.addApplied("j", 1, cell(2)));
    struct stat st {};
    ASSERT_EQ(::stat(s.journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(s.path()).find("/old1"), std::string::npos);  // jobs.json untouched
    // The process dies here: no save.
  }
  EXPECT_EQ(appliedOn(d.path, "j", 1), (std::vector<AppliedSlot>{cell(1), cell(2)}));
  EXPECT_TRUE(appliedOn(d.path, "j", 0).empty());

  appendRaw(d.path / "jobs.journal", R"(
{"job":"j","idx":1,"at":2,"add":{"layer":1,"clip":9)");  // torn by a crash
  {
    Store s(d.path);
    ASSERT_TRUE(s.addApplied("j", 1, cell(3)));
  }
  EXPECT_EQ(appliedOn(d.path, "j", 1), (std::vector<AppliedSlot>{cell(1), cell(2), cell(3)}));

  // A whole save takes the journal into jobs.json and drops it.
  {
    Store s(d.path);
    s.save();
    EXPECT_FALSE(fs::exists(s.journalPath()));
    EXPECT_NE(readFile(s.path()).find("/old3"), std::string::npos);
    ASSERT_TRUE(s.clearApplied("j", 1));
  }
  EXPECT_TRUE(appliedOn(d.path, "j", 1).empty());  // the journal's clear outranks jobs.json
}

// The journal stays open between its lines. A write the drive refuses (a full one:
// the journal is /dev/full) is still the caller's error, and the store keeps going:
// once a save has folded the journal into jobs.json and removed it, the next line
// goes to a journal of that name made anew, not to the file held open before.
TEST(Store, AFullDriveFailsTheLineAndTheJournalIsOpenedAgainAfterASave) {
  StoreDir d;
  {
    Store s(d.path);
    s.add(rec("j", 1, 2));
    s.save();
    fs::create_symlink("/dev/full", s.journalPath());
    try {
      s.addApplied("j", 0, cell(1));
      ADD_FAILURE() << "a line written to a full drive was taken";
    } catch (const Error& e) {
      EXPECT_NE(e.text().find("jobs.journal"), std::string::npos) << e.text();
    }
    // The change stays in memory; the save writes it and drops the journal (the link).
    s.save();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.journalPath())));
    ASSERT_TRUE(s.addApplied("j", 0, cell(2)));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(s.journalPath())));
    s.save();  // removes the journal that was open: the next line needs a new one again
    ASSERT_TRUE(s.addApplied("j", 1, cell(3)));
    // The process dies here: no save.
  }
  EXPECT_EQ(appliedOn(d.path, "j", 0), (std::vector<AppliedSlot>{cell(1), cell(2)}));
  EXPECT_EQ(appliedOn(d.path, "j", 1), std::vector<AppliedSlot>{cell(3)});
}

}  // namespace
}  // namespace cuebolt::node
