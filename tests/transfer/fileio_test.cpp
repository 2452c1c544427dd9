#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "sys/wide.h"
#include "testdir.h"
#include "transfer/download.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {
namespace {

int errnoOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return sysErrno(std::current_exception());
  }
  return 0;
}

TEST(File, NamesOutsideAsciiAreWrittenAsGiven) {
  TestDir dir;
  const std::string name = "Đêm nhạc – 夜.mov";
  {
    File f(dir.path / sys::pathFromUtf8(name), kOpenReadWrite | kOpenCreate | kOpenNoFollow);
    EXPECT_TRUE(f.path().ends_with(name)) << f.path();  // its text is UTF-8 too
    f.write("abc", 3);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(sys::utf8FromPath(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(readFile(dir.path / sys::pathFromUtf8(name)), "abc");
}

TEST(File, OpenFlags) {
  TestDir dir;
  const auto p = dir / "f";
  {  // created, written, read back from an offset; the position is set with seek
    File f(p, kOpenReadWrite | kOpenCreate | kOpenTruncate);
    f.write("hello world", 11);
    char buf[5];
    EXPECT_EQ(f.readAt(buf, 5, 6), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.readAt(buf, 5, 9), 2u);  // fewer only at the end
    f.seek(0);
    EXPECT_EQ(f.read(buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    FileInfo info = f.info();
    EXPECT_EQ(info.size, 11);
    EXPECT_TRUE(info.regular);
    EXPECT_GT(info.modNs, int64_t{1'500'000'000} * 1'000'000'000);  // a real time, in ns since 1970
  }
  {  // appending writes at the end whatever the position
    File f(p, kOpenWrite | kOpenAppend);
    f.seek(0);
    f.write("!", 1);
  }
  EXPECT_EQ(readFile(p), "hello world!");
  {  // truncate keeps the position, as writes after it show
    File f(p, kOpenReadWrite);
    f.seek(5);
    f.truncate(3);
    EXPECT_EQ(f.info().size, 3);
    f.write("X", 1);
  }
  EXPECT_EQ(readFile(p), std::string("hel\0\0X", 6));
  File(p, kOpenWrite | kOpenTruncate).close();
  EXPECT_EQ(fs::file_size(p), 0u);

  EXPECT_EQ(errnoOf([&] { File(dir / "missing", kOpenRead); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { File(p, kOpenWrite | kOpenCreate | kOpenExclusive); }), EEXIST);
  try {
    File(dir / "missing", kOpenRead);
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("open " + sys::utf8FromPath(dir / "missing") + ": ", 0), 0u) << e.text();
  }
}

TEST(File, AFileBeingWrittenCanBeReadRenamedAndSynced) {
  TestDir dir;
  File w(dir / "part", kOpenReadWrite | kOpenCreate | kOpenNoFollow);
  w.write("first", 5);
  File r(dir / "part", kOpenRead | kOpenSequential);  // while the writer holds it
  char buf[8];
  EXPECT_EQ(r.read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(r.read(buf, sizeof buf), 0u);  // the end
  r.sync();                                 // a file open for reading only can be synced
  r.close();
  w.sync();
  renameFile(dir / "part", dir / "done");  // still open for writing
  w.write("!", 1);
  w.close();
  EXPECT_EQ(readFile(dir / "done"), "first!");
  writeBytes(dir / "other", "x");
  renameFile(dir / "other", dir / "done");  // replaces the file there
  EXPECT_EQ(readFile(dir / "done"), "x");
}

}  // namespace
}  // namespace cuebolt::transfer
