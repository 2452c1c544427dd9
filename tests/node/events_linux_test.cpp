// The node program's descriptor limit, as Linux sets and shows it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"

namespace cuebolt::test {
namespace {

// The node takes every descriptor the system lets it have: a session's default
// limit would stop it from holding the pages its caps allow.
TEST(NodeLimits, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = mine;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  std::unique_ptr<NodeProcess> node;
  try {
    node = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir.path(), .port = freePort()});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &mine);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &mine);
  std::string limits = readFile(fs::path("/proc") / std::to_string(node->pid()) / "limits");
  std::string soft, hard;
  for (auto& l : split(limits, '\n'))
    if (l.rfind("Max open files", 0) == 0) {
      std::istringstream in(l.substr(14));
      in >> soft >> hard;
    }
  EXPECT_FALSE(soft.empty()) << limits;
  EXPECT_EQ(soft, hard) << limits;
}

}  // namespace
}  // namespace cuebolt::test
