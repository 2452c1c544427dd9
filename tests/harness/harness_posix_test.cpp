#include "harness/harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace cuebolt::test {
namespace {

// Two windows overlap when one's guard port or the nine ports above it reach the
// other's.
bool overlap(int a, int b) { return a - 1 <= b + 9 && b - 1 <= a + 9; }

// Test processes run side by side: a port one of them holds for its node is never
// handed to another, nor twice in one process.
TEST(Harness, PortsHandedOutStayTheirProcesssOwn) {
  constexpr int kEach = 150;
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int> mine;
    for (int i = 0; i < kEach; ++i) mine.push_back(freePort());
    bool ok = ::write(toParent[1], mine.data(), sizeof(int) * mine.size()) == static_cast<ssize_t>(sizeof(int) * mine.size());
    char c;
    ok = ::read(toChild[0], &c, 1) == 1 && ok;  // holds its ports until the parent is done
    ::_exit(ok ? 0 : 1);
  }
  std::vector<int> theirs(kEach);
  size_t got = 0;
  while (got < sizeof(int) * kEach) {
    ssize_t n = ::read(toParent[0], reinterpret_cast<char*>(theirs.data()) + got, sizeof(int) * kEach - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::vector<int> mine;
  if (got == sizeof(int) * kEach)
    for (int i = 0; i < kEach; ++i) mine.push_back(freeBasePort());
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, sizeof(int) * kEach);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int across = 0;
  int within = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    for (int t : theirs) across += overlap(mine[i], t);
    for (size_t j = i + 1; j < mine.size(); ++j) within += overlap(mine[i], mine[j]);
  }
  EXPECT_EQ(across, 0);
  EXPECT_EQ(within, 0);
}

// A Windows node under Wine names the test's folders by drive Z:, and the paths it
// reports come back to the same files.
TEST(Harness, WindowsPathsOfWineNameTheSameFiles) {
  struct Case {
    std::string linux, windows;
  };
  for (const Case& c : {Case{"/tmp/cbt-1/media", "Z:\\tmp\\cbt-1\\media"},
                        Case{"/tmp/Buổi diễn/Cảnh 1/a b.mov", "Z:\\tmp\\Buổi diễn\\Cảnh 1\\a b.mov"},
                        Case{"/", "Z:\\"}}) {
    EXPECT_EQ(windowsPath(c.linux), c.windows);
    EXPECT_EQ(linuxPath(c.windows), fs::path(c.linux));
  }
  EXPECT_EQ(windowsPath("/tmp/x/../y/./z"), "Z:\\tmp\\y\\z");
  EXPECT_EQ(linuxPath("z:/tmp/y"), fs::path("/tmp/y"));
  // Another drive is no file of this machine's tree: left as it is.
  EXPECT_EQ(linuxPath("C:\\media\\x.mov"), fs::path("C:\\media\\x.mov"));
}

}  // namespace
}  // namespace cuebolt::test
