#include <gtest/gtest.h>

#include <cerrno>

#include "base/files.h"
#include "testdir.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {
namespace {

// The library's create_symlink works on POSIX systems only; Windows has its own test.
TEST(File, ALinkInTheLastPlaceIsRefusedAndLeftAlone) {
  TestDir dir;
  writeBytes(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  for (unsigned flags : {kOpenRead, kOpenReadWrite | kOpenCreate, kOpenWrite | kOpenCreate | kOpenTruncate}) {
    SCOPED_TRACE(flags);
    try {
      File(dir / "link", flags | kOpenNoFollow);
      ADD_FAILURE() << "the link was opened";
    } catch (...) {
      EXPECT_EQ(sysErrno(std::current_exception()), ELOOP);
    }
  }
  EXPECT_EQ(readFile(dir / "target"), "keep");
  File followed(dir / "link", kOpenRead);  // without the flag the link is followed
  EXPECT_EQ(followed.info().size, 4);
}

}  // namespace
}  // namespace cuebolt::transfer
