#include "sys/fileinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "sys/wide.h"

namespace cuebolt::sys {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, named with letters outside every code page so that a
// path read in the code page instead of as UTF-8 misses it.
class InfoDir {
 public:
  InfoDir() : utf8_(utf8FromPath(fs::temp_directory_path()) + "/cbt-tệp-" + randomHex(6)) {
    fs::create_directories(pathFromUtf8(utf8_));
  }
  ~InfoDir() {
    std::error_code ec;
    fs::remove_all(pathFromUtf8(utf8_), ec);
  }
  std::string operator/(const std::string& name) const { return utf8_ + "/" + name; }
  const std::string& str() const { return utf8_; }

 private:
  std::string utf8_;
};

TEST(FileInfo, KindsSizesAndErrors) {
  InfoDir d;
  const std::string file = d / "Đêm nhạc ấm.mov";
  ASSERT_EQ(writeNewFile(file, "Cuebolt").open, 0);

  FileInfo f = fileInfo(file);
  EXPECT_TRUE(f.isFile());
  EXPECT_EQ(f.size, 7);
  // The time is the file's own, in seconds and in nanoseconds alike.
  EXPECT_NEAR(static_cast<double>(f.mtimeSec), static_cast<double>(nowMs() / 1000), 120);
  EXPECT_EQ(f.mtimeNs / 1'000'000'000, f.mtimeSec);
  // The same file as the standard library sees it through the UTF-8 path.
  EXPECT_EQ(fs::file_size(pathFromUtf8(file)), 7u);

  EXPECT_TRUE(fileInfo(d.str()).isDir());
  EXPECT_TRUE(linkInfo(file).isFile());

  FileInfo missing = fileInfo(d / "không có");
  EXPECT_FALSE(missing.exists());
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_EQ(linkInfo(d / "không có/x").err, ENOENT);
}

TEST(FileInfo, MakeWriteRemove) {
  InfoDir d;
  const std::string sub = d / "thư mục";
  EXPECT_EQ(makeDir(sub, 0755), 0);
  EXPECT_EQ(makeDir(sub, 0755), EEXIST);
  EXPECT_EQ(makeDir(d / "thiếu/con", 0755), ENOENT);

  const std::string file = sub + "/a.txt";
  NewFileResult first = writeNewFile(file, "abc");
  EXPECT_EQ(first.open, 0);
  EXPECT_EQ(first.write, 0);
  EXPECT_FALSE(first.shortWrite);
  EXPECT_EQ(first.close, 0);
  // A new file only: one that is there is left as it is.
  EXPECT_EQ(writeNewFile(file, "longer").open, EEXIST);
  EXPECT_EQ(fileInfo(file).size, 3);

  EXPECT_EQ(removeFile(file), 0);
  EXPECT_EQ(removeFile(file), ENOENT);
  EXPECT_FALSE(fileInfo(file).exists());
}

TEST(FileInfo, OpenRegularReadsTheOpenFile) {
  InfoDir d;
  const std::string file = d / "clip ổn.mp4";
  ASSERT_EQ(writeNewFile(file, std::string(1000, 'x')).open, 0);
  for (bool noFollow : {false, true}) {
    auto f = openRegular(file, noFollow);
    ASSERT_TRUE(f) << noFollow;
    EXPECT_TRUE(f->fd);
    EXPECT_EQ(f->size, 1000);
    EXPECT_EQ(f->mtimeSec, fileInfo(file).mtimeSec);
    EXPECT_EQ(fdSize(f->fd.get()), 1000);
    char buf[4] = {};
    EXPECT_EQ(readAt(f->fd.get(), buf, sizeof buf, 996), 4);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
  }
  // A folder and a missing file are no regular files.
  EXPECT_FALSE(openRegular(d.str(), false));
  EXPECT_FALSE(openRegular(d / "không có", false));
  EXPECT_FALSE(openRegular(d / "không có", true));
}

TEST(FileInfo, WriteFdAppendsAll) {
  InfoDir d;
  const std::string file = d / "nhật ký.log";
  const std::string head = "đầu\n", big(300000, 'a');
  {
    Fd fd = openAppend(file, 0644);
    ASSERT_TRUE(fd);
    EXPECT_EQ(writeFd(fd.get(), head), static_cast<int64_t>(head.size()));
    EXPECT_EQ(writeFd(fd.get(), big), static_cast<int64_t>(big.size()));
    EXPECT_EQ(fdSize(fd.get()), static_cast<int64_t>(head.size() + big.size()));
  }
  EXPECT_EQ(readFile(pathFromUtf8(file)), head + big);
}

}  // namespace
}  // namespace cuebolt::sys
