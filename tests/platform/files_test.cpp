// Whole-file writes that are never seen half done, appends, and reads at an offset.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/ids.h"

namespace cuebolt {
namespace {

// Each test gets its own folder under the system's temporary directory; the random suffix keeps
// test programs running at the same time apart.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("cbt-files-" + randomHex(6));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Files, AnAtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
  Folder d;
  auto f = d.path / "jobs.json";
  writeFileAtomic(f, "first version, longer");
  writeFileAtomic(f, "second");
  EXPECT_EQ(readFile(f), "second");
  int files = 0;
  for (auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // A missing parent folder is an error and is not created on the way.
  EXPECT_ANY_THROW(writeFileAtomic(d.path / "missing" / "x.json", "x"));
  EXPECT_ANY_THROW(readFile(d.path / "none"));
}

TEST(Files, AppendsMakeTheFileAndKeepEveryByte) {
  Folder d;
  auto f = d.path / "log.txt";
  appendFile(f, "one\n");
  // The length is given because a plain literal would end at the NUL: 5 + 1 + 6 = 12 bytes, and 16
  // with the first line.
  appendFile(f, std::string("two\r\n\0three\n", 12));
  syncFileData(f);
  EXPECT_EQ(readFile(f), std::string("one\ntwo\r\n\0three\n", 16));
  syncFileData(d.path / "gone.txt");  // nothing to wait for
}

TEST(Files, ReadAtTakesBytesFromTheOffsetAndSaysWhenTheFileEnds) {
  Folder d;
  auto f = d.path / "data.bin";
  std::string body;
  // Since 7 is odd, i * 7 runs through every byte value, NUL and line ends included.
  for (int i = 0; i < 70000; ++i) body += static_cast<char>(i * 7);
  writeFileAtomic(f, body);
  FILE* in = std::fopen(f.string().c_str(), "rb");
  ASSERT_NE(in, nullptr);
  int fd = fileno(in);
  char buf[100];
  ASSERT_EQ(readAt(fd, buf, sizeof buf, 65536), 100);
  EXPECT_EQ(std::string(buf, 100), body.substr(65536, 100));
  // Only 70000 - 69990 = 10 bytes are left, so the count is short; exactly at the end it is 0, not
  // an error.
  EXPECT_EQ(readAt(fd, buf, sizeof buf, 69990), 10);
  EXPECT_EQ(readAt(fd, buf, sizeof buf, 70000), 0);
  std::fclose(in);
}

}  // namespace
}  // namespace cuebolt
