// Files made with the permission bits asked for, as POSIX systems keep them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"

namespace cuebolt {
namespace {

TEST(Files, WriteFileAtomicReplacesWholeAndKeepsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("cbt-test-" + newId());
  std::filesystem::create_directories(dir);
  auto p = dir / "f.json";
  writeFileAtomic(p, "one", 0600);
  writeFileAtomic(p, "two", 0600);
  EXPECT_EQ(readFile(p), "two");
  auto perms = std::filesystem::status(p).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++files;
  EXPECT_EQ(files, 1);  // no temporary left behind
  std::filesystem::remove_all(dir);
}

TEST(Files, AppendFileMakesTheFileWithItsModeAddsAtTheEndAndSyncsLater) {
  auto dir = std::filesystem::temp_directory_path() / ("cbt-test-" + newId());
  std::filesystem::create_directories(dir);
  auto p = dir / "journal";
  syncFileData(p);  // nothing there yet: nothing to wait for
  mode_t old = ::umask(0);
  appendFile(p, "one\n", 0600);
  ::umask(old);
  appendFile(p, "two\n", 0644);  // an existing file keeps its mode
  syncFileData(p);
  EXPECT_EQ(readFile(p), "one\ntwo\n");
  auto perms = std::filesystem::status(p).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THROW(appendFile(dir / "no-folder" / "f", "x"), Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cuebolt
