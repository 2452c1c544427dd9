// Faults in a node's background and one-off tasks, and the texts users see for
// refused file access.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/core/node.h"

namespace cuebolt::test {
namespace {

// Counts the error-level entries whose message begins with `start`. Searching backwards from
// position 0 can only match at the very beginning, so text after the prefix doesn't matter.
int faultLines(node::Node& n, const std::string& start) {
  int count = 0;
  for (auto& l : n.log().since(0, 3000))
    if (l.level == "error" && l.msg.rfind(start, 0) == 0) ++count;
  return count;
}

TEST(Tasks, ALongTaskRunsAgainAfterAFaultAndAOneOffOnlyLogsIt) {
  TempDir dir;
  auto n = test::createNode(dir.path().string(), false, 0, true);
  n->start();
  std::atomic<int> runs{0};
  // The first run raises the counter to 1 and throws; the second raises it to 2 and returns
  // normally. The counter is atomic because the test polls it while the task runs.
  n->tasks().goSafe("probe", [&] {
    if (++runs == 1) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }, 30s));
  int oneOff = 0;
  // The plain int is enough here: guard has run the function by the time it returns, and the
  // exception doesn't reach the test.
  n->tasks().guard("item", [&] {
    ++oneOff;
    throw std::runtime_error("once");
  });
  EXPECT_EQ(oneOff, 1);
  n->stop();
  EXPECT_EQ(runs.load(), 2);  // a normal return ends the task for good
  // The newline in the prefix pins the end of the exception's text, so "boom" followed by anything
  // else on that line wouldn't count.
  EXPECT_EQ(faultLines(*n, "lỗi nội bộ (probe): boom\n"), 1);
  EXPECT_EQ(faultLines(*n, "lỗi nội bộ (item): once\n"), 1);
}

TEST(Explain, RefusedAccessGetsTheHintAlsoWhenWrapped) {
  const std::string hint = " — hệ điều hành không cho Cuebolt mở file / thư mục này (kiểm tra quyền của thư mục)";
  auto denied = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::permission_denied)));
  // The system words this message, so the expected text is built from it, not spelled out.
  std::string deniedText = errorText(denied);
  // The wrapped case expects the outer message plus the hint, without the cause's own text.
  struct Case {
    const char* name;
    std::exception_ptr err;
    std::string want;
  } cases[] = {
      {"no error", nullptr, ""},
      {"permission denied", denied, deniedText + hint},
      {"not permitted",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::operation_not_permitted))),
       errorText(std::make_exception_ptr(std::filesystem::filesystem_error(
           "rename", std::make_error_code(std::errc::operation_not_permitted)))) +
           hint},
      {"wrapped", std::make_exception_ptr(Error("lưu config.json").withCause(denied)), "lưu config.json" + hint},
      {"anything else", std::make_exception_ptr(Error("không có file này", 404)), "không có file này"},
  };
  for (auto& c : cases) EXPECT_EQ(node::explain(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace cuebolt::test
