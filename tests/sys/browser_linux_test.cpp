/*
 * Checks which program openUi starts and with what arguments. PATH holds only a folder of fake
 * tools, so no real browser can be picked. The start is waited for before the recorded calls are
 * read, since the tool runs as a separate process.
 */
#include "sys/browser.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

using testing::FakeTools;

TEST(OpenUI, FirstBrowserOnPathGetsAnAppWindow) {
  FakeTools tools;
  testing::ScopedEnv path("PATH", tools.dir().string());
  // Added before google-chrome yet expected to stay unused, so the choice follows openUi's own
  // order.
  tools.add("brave-browser");
  tools.add("google-chrome");
  tools.add("xdg-open");
  tools.signalStarts("google-chrome");
  openUi("http://127.0.0.1:40404/", "/cfg/ui-profile");
  ASSERT_TRUE(tools.waitStarted("google-chrome"));
  auto calls = tools.calls("google-chrome");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--app=http://127.0.0.1:40404/", "--user-data-dir=/cfg/ui-profile",
                                      "--no-first-run", "--no-default-browser-check",
                                      "--window-size=1360,900"}));
  // Equal ids mean the browser leads a session of its own, apart from the test's.
  EXPECT_EQ(calls[0].sid, calls[0].pid);
  EXPECT_TRUE(tools.calls("brave-browser").empty());
  EXPECT_TRUE(tools.calls("xdg-open").empty());
}

TEST(OpenUI, WithoutABrowserTheDesktopOpensTheAddress) {
  FakeTools tools;
  testing::ScopedEnv path("PATH", tools.dir().string());
  tools.add("xdg-open");
  tools.signalStarts("xdg-open");
  openUi("http://127.0.0.1:40404/", "/cfg/ui-profile");
  ASSERT_TRUE(tools.waitStarted("xdg-open"));
  EXPECT_EQ(tools.calls("xdg-open")[0].args, std::vector<std::string>{"http://127.0.0.1:40404/"});

  // This PATH offers neither a browser nor xdg-open, so openUi has nothing left to start and
  // throws.
  testing::ScopedEnv empty("PATH", testing::TempDir().str());
  EXPECT_THROW(openUi("http://127.0.0.1:40404/", "/cfg/ui-profile"), Error);
}

}  // namespace
}  // namespace cuebolt::sys
