/*
 * Tables of inputs and expected results check, without starting a process, how a command line's
 * folder and port become a child's arguments and how the port flag and BOLTCUE_PORT are weighed.
 */
#include "roles.h"

#include <gtest/gtest.h>

#include "flags.h"

namespace cuebolt::app {
namespace {

TEST(Roles, ChildrenGetTheFolderAndPortOfThisCommandLineOnly) {
  struct Case {
    bool dirGiven;
    std::string dir;
    // 0 means no port was given, so no --port is passed on.
    int port;
    std::vector<std::string> args;
  } cases[] = {
      {false, "", 0, {}},
      {true, "/srv/cbt", 0, {"--dir", "/srv/cbt"}},
      {false, "", 65534, {"--port", "65534"}},  // also a port taken from BOLTCUE_PORT
      {true, "rel dir", 2, {"--dir", "rel dir", "--port", "2"}},
  };
  for (auto& c : cases) {
    Flags f;
    f.dirGiven = c.dirGiven;
    f.dir = c.dir;
    f.port = c.port;
    // The comparison is exact: --dir comes before --port, and "rel dir" stays one unquoted
    // argument.
    EXPECT_EQ(passArgs(f), c.args) << c.dir << " " << c.port;
  }
  EXPECT_EQ(basePort(0), 40404);
  EXPECT_EQ(basePort(40500), 40500);
}

TEST(Flags, BoltcuePortCountsOnlyInsideItsRangeAndNeverOverTheFlag) {
  struct Case {
    int flag;
    const char* env;
    // 0 when no port counts: 1 and 65535 fall just outside the range, and "40500x" is refused
    // whole, not read as 40500.
    int want;
  } cases[] = {
      {0, nullptr, 0}, {0, "", 0},       {0, "abc", 0},       {0, "0", 0},         {0, "1", 0},
      {0, "65535", 0}, {0, "2", 2},      {0, "65534", 65534}, {0, "40500", 40500}, {0, "40500x", 0},
      {41000, "40500", 41000},  // the flag wins
  };
  for (auto& c : cases) EXPECT_EQ(portValue(c.flag, c.env), c.want) << c.flag << " " << (c.env ? c.env : "unset");
}

}  // namespace
}  // namespace cuebolt::app
