/*
 * Checks the desktop entry that starts the program at login: where it is written, how the program
 * path is escaped, and which paths are refused. The tests that write point XDG_CONFIG_HOME at a
 * temporary folder.
 */
#include "sys/autostart.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

TEST(Autostart, EntryRunsTheServiceAndSurvivesOddPaths) {
  testing::TempDir cfg;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.str());
  EXPECT_EQ(autostartFile(), cfg.str() + "/autostart/Cuebolt.desktop");
  EXPECT_FALSE(autostartEnabled());
  setAutostart(false, "/opt/cuebolt");  // nothing to remove: fine
  EXPECT_FALSE(autostartEnabled());

  // The path is escaped twice, for the quoted argument and then for the key's string value: a
  // quote gains two backslashes and the one backslash becomes four. A percent sign is doubled
  // because a single one starts a field code.
  setAutostart(true, "/opt/My Apps/it's \"100%\" $HOME\\`x`/cuebolt");
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(testing::readText(autostartFile()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Cuebolt\n"
            "Exec=\"/opt/My Apps/it's \\\\\"100%%\\\\\" \\\\$HOME\\\\\\\\\\\\`x\\\\`/cuebolt\" --service\n"
            "Terminal=false\n"
            "NoDisplay=true\n");
  setAutostart(true, "/opt/cuebolt");  // rewriting replaces
  EXPECT_NE(testing::readText(autostartFile()).find("Exec=\"/opt/cuebolt\" --service\n"), std::string::npos);

  setAutostart(false, "/opt/cuebolt");
  EXPECT_FALSE(autostartEnabled());
}

TEST(Autostart, PathsTheExecKeyCannotHoldAreRefused) {
  testing::TempDir cfg;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.str());
  EXPECT_THROW(setAutostart(true, "cuebolt"), Error);
  // The line break would end the Exec line and start a second one.
  EXPECT_THROW(setAutostart(true, "/opt/a\nExec=evil"), Error);
  EXPECT_FALSE(autostartEnabled());
}

TEST(Autostart, FallsBackToTheHomeConfigFolder) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv home("HOME", "/home/crew");
  EXPECT_EQ(autostartFile(), "/home/crew/.config/autostart/Cuebolt.desktop");
}

}  // namespace
}  // namespace cuebolt::sys
