#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/files.h"
#include "testdir.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {
namespace {

// The library's create_symlink is not implemented on Windows: the link is made with
// the system's own call (allowed without elevation in developer mode).
TEST(File, AWindowsLinkInTheLastPlaceIsRefusedAndLeftAlone) {
  TestDir dir;
  writeBytes(dir / "target", "keep");
  const fs::path link = dir / "link";
  if (!CreateSymbolicLinkW(link.c_str(), (dir / "target").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "this system lets this user make no symbolic link (error " << GetLastError() << ")";
  // Wine 8 answers success without making anything.
  DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "the system reported a symbolic link made but made none";
  for (unsigned flags : {kOpenRead, kOpenReadWrite | kOpenCreate, kOpenWrite | kOpenCreate | kOpenTruncate}) {
    SCOPED_TRACE(flags);
    try {
      File(link, flags | kOpenNoFollow);
      ADD_FAILURE() << "the link was opened";
    } catch (...) {
      EXPECT_EQ(sysErrno(std::current_exception()), ELOOP);
    }
  }
  EXPECT_EQ(readFile(dir / "target"), "keep");
  File followed(link, kOpenRead);  // without the flag the link is followed
  EXPECT_EQ(followed.info().size, 4);
}

}  // namespace
}  // namespace cuebolt::transfer
