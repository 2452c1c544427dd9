// The pickers and the browser window on Windows, with copies of the test program
// (win_child.h) standing in for PowerShell and the browsers.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/error.h"
#include "sys/browser.h"
#include "sys/dialogs.h"
#include "win_child.h"

namespace cuebolt::sys {
namespace {

namespace fs = std::filesystem;
using testing::ChildMode;
using testing::ScopedEnv;

// A temporary folder with copies of the test program under other programs' names.
struct FakePrograms {
  fs::path dir = fs::temp_directory_path() / ("cbt-sys-progs-" + std::to_string(GetCurrentProcessId()));
  FakePrograms() { fs::create_directories(dir); }
  ~FakePrograms() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void add(const fs::path& rel) {
    fs::create_directories((dir / rel).parent_path());
    fs::copy_file(pathFromUtf8(exe()), dir / rel);
  }
  std::string str(const fs::path& rel = {}) const { return utf8FromPath(rel.empty() ? dir : dir / rel); }
};

TEST(WindowsPickers, PowerShellsOutputCancelFailureAndTheCallerGoingAway) {
  FakePrograms fake;
  fake.add("powershell.exe");
  ScopedEnv path("PATH", fake.str() + ";" + envVar("PATH"));
  {
    // Exactly the picker's command, answered with a byte-order mark and CR LF lines.
    ChildMode mode("pick");
    EXPECT_EQ(pickFiles(Context::background()),
              (std::vector<std::string>{"C:\\Clips\\Đêm diễn 1.mov", "C:\\Clips\\Sân khấu.mp4"}));
  }
  {
    ChildMode mode("cancel");
    EXPECT_TRUE(pickFiles(Context::background()).empty());
    EXPECT_EQ(pickFolder(Context::background()), "");
  }
  {
    ChildMode mode("exit:1");
    try {
      pickFolder(Context::background());
      ADD_FAILURE() << "a failing PowerShell is no cancel";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 500);
    }
  }
  {
    // A dialog nobody answers, for a request that goes away.
    ChildMode mode("ready");
    auto start = Clock::now();
    EXPECT_THROW(pickFiles(Context::background().withTimeout(std::chrono::milliseconds(500))), Error);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(WindowsOpenUI, TheFirstInstalledBrowserGetsTheAppWindow) {
  FakePrograms fake;
  // Edge only under %ProgramFiles%, Chrome under %LOCALAPPDATA%: Edge comes first.
  fake.add("pf\\Microsoft\\Edge\\Application\\msedge.exe");
  fake.add("local\\Google\\Chrome\\Application\\chrome.exe");
  ScopedEnv x86("ProgramFiles(x86)", fake.str("none")), pf("ProgramFiles", fake.str("pf")),
      local("LOCALAPPDATA", fake.str("local"));
  fs::path record = fake.dir / "started.txt";
  ChildMode mode("record:" + utf8FromPath(record));
  openUi("http://127.0.0.1:40404/", "C:\\cfg\\ui-profile");

  // The browser is not waited for: its record appears when it has run.
  std::vector<std::string> lines;
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && lines.size() < 6;
       Sleep(50)) {
    std::ifstream in(record, std::ios::binary);
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with("\\Microsoft\\Edge\\Application\\msedge.exe")) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            browserArgs("http://127.0.0.1:40404/", "C:\\cfg\\ui-profile"));
  Sleep(200);  // the browser stand-in lets go of its own file before the folder goes
}

}  // namespace
}  // namespace cuebolt::sys
