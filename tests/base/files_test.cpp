// The atomic file write where other programs look at the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "harness/harness.h"

namespace cuebolt {
namespace {

using namespace std::chrono_literals;

TEST(Files, WriteFileAtomicReplacesAFileSomeoneIsReading) {
  test::TempDir dir;
  const fs::path p = dir.path() / "run.json";
  writeFileAtomic(p, "one");

  // Another process reads the old file at the moment of the replacement (the
  // supervisor or launcher polling the run file; on Windows also a virus scanner or
  // the indexer), opened the way readFile opens it. The replacement waits for that
  // reader instead of failing and leaving the old content named for good.
  auto reader = std::make_unique<std::ifstream>(p, std::ios::binary);
  ASSERT_TRUE(*reader);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    reader.reset();
  });
  EXPECT_NO_THROW(writeFileAtomic(p, "two"));
  closer.join();
  EXPECT_EQ(readFile(p), "two");

  // What cannot be replaced at all still fails, and leaves no temporary file.
  fs::create_directory(dir.path() / "folder");
  EXPECT_THROW(writeFileAtomic(dir.path() / "folder", "x"), Error);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace cuebolt
