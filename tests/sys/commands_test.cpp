// The exact command lines the Windows side gives its outside programs: the quoting
// of an argument list into one line, and the arguments of reg, netsh (through
// PowerShell), powershell.exe, Explorer and the browsers.
#include <gtest/gtest.h>

#include <map>

#include "sys/autostart.h"
#include "sys/browser.h"
#include "sys/dialogs.h"
#include "sys/firewall.h"
#include "sys/process.h"

namespace cuebolt::sys {
namespace {

// A command line split as a Windows program's C runtime (and CommandLineToArgvW)
// splits it: the program name runs to the first blank or between a leading pair of
// quotes; after it, 2n backslashes and a quote give n backslashes and toggle
// quoting, 2n+1 backslashes and a quote give n backslashes and a literal quote, and
// other backslashes stand for themselves.
std::vector<std::string> parseCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  std::string prog;
  if (!line.empty() && line[0] == '"') {
    size_t end = line.find('"', 1);
    prog = line.substr(1, end - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  args.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, EveryArgumentComesBackUnchanged) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},  // backslashes alone stay as they are
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},  // doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // two backslashes and a quote: five and the quote
      {"\\\\host\\share", "\\\\host\\share"},
      {"--app=http://127.0.0.1:40404/", "--app=http://127.0.0.1:40404/"},
      {"Đêm diễn.mov", "\"Đêm diễn.mov\""},
  };
  std::vector<std::string> all{"C:\\Program Files\\Cuebolt\\cuebolt.exe"};
  for (const auto& c : cases) {
    EXPECT_EQ(windowsQuoteArg(c.arg), c.quoted) << c.arg;
    all.push_back(c.arg);
  }
  // Odd arguments next to each other: the parser gets the same list back.
  for (const char* odd : {"\"", "\\", "\\\\", "\\\"", "\"\"", " ", "a\\ b\\", "x\"y z\"", "end\\\\"})
    all.push_back(odd);
  std::string line = windowsCommandLine(all);
  EXPECT_EQ(parseCommandLine(line), all) << line;
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\Cuebolt\\cuebolt.exe\" abc \"\" \"a b\" ")) << line;
}

TEST(WindowsCommandLine, CreationFlagsOfEachKindOfStart) {
  struct Case {
    Grouping grouping;
    Window window;
    uint32_t flags;
    bool hide;
  } cases[] = {
      {Grouping::Same, Window::Default, 0, false},
      {Grouping::Same, Window::Hidden, 0x08000000, true},      // reg, the worker, rundll32
      {Grouping::Same, Window::NoConsole, 0x08000000, false},  // PowerShell's dialogs
      {Grouping::Same, Window::Detached, 0x00000008, false},   // a browser
      {Grouping::NewGroup, Window::Default, 0x00000200, false},  // the window program
      {Grouping::NewSession, Window::Hidden, 0x00000208, true},  // a detached start
  };
  for (const auto& c : cases) {
    WindowsStart s = windowsStartOf(c.grouping, c.window);
    EXPECT_EQ(s.flags, c.flags) << int(c.grouping) << "/" << int(c.window);
    EXPECT_EQ(s.hideWindow, c.hide) << int(c.grouping) << "/" << int(c.window);
  }
}

TEST(RunValue, RegCommandLines) {
  const std::string exe = "C:\\Program Files\\Cuebolt\\cuebolt.exe";
  EXPECT_EQ(windowsCommandLine(runValueAddArgs(exe)),
            "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Cuebolt /t REG_SZ "
            "/d \"\\\"C:\\Program Files\\Cuebolt\\cuebolt.exe\\\" --service\" /f");
  // What reg receives as the value's data.
  EXPECT_EQ(parseCommandLine(windowsCommandLine(runValueAddArgs(exe)))[8],
            "\"C:\\Program Files\\Cuebolt\\cuebolt.exe\" --service");
  EXPECT_EQ(windowsCommandLine(runValueDeleteArgs()),
            "reg delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Cuebolt /f");
  EXPECT_EQ(windowsCommandLine(runValueQueryArgs()),
            "reg query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v Cuebolt");
}

TEST(Firewall, NetshRuleThroughElevatedPowerShell) {
  EXPECT_EQ(firewallRuleText("C:\\Cuebolt\\cuebolt.exe"),
            "advfirewall firewall add rule name=\"Cuebolt\" dir=in action=allow "
            "program=\"C:\\Cuebolt\\cuebolt.exe\" enable=yes profile=any");
  // An apostrophe in the path is doubled inside PowerShell's single-quoted string.
  auto args = firewallRuleArgs("C:\\Users\\O'Brien\\Cuebolt\\cuebolt.exe");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[4],
            "Start-Process -FilePath netsh -ArgumentList 'advfirewall firewall add rule name=\"Cuebolt\" dir=in "
            "action=allow program=\"C:\\Users\\O''Brien\\Cuebolt\\cuebolt.exe\" enable=yes profile=any' "
            "-Verb RunAs -WindowStyle Hidden -Wait");
  EXPECT_EQ(windowsCommandLine(args),
            "powershell.exe -NoProfile -NonInteractive -Command \"Start-Process -FilePath netsh -ArgumentList "
            "'advfirewall firewall add rule name=\\\"Cuebolt\\\" dir=in action=allow "
            "program=\\\"C:\\Users\\O''Brien\\Cuebolt\\cuebolt.exe\\\" enable=yes profile=any' "
            "-Verb RunAs -WindowStyle Hidden -Wait\"");
}

TEST(Pickers, PowerShellCommandAndScripts) {
  auto args = powershellArgs("Write-Output 1");
  EXPECT_EQ(args, (std::vector<std::string>{
                      "powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command",
                      "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Add-Type -AssemblyName "
                      "System.Windows.Forms; Write-Output 1"}));
  for (const auto& script : {pickFilesScript(), pickFolderScript()}) {
    // Nothing the command line must escape, and an invisible top-most owner.
    EXPECT_EQ(script.find('"'), std::string::npos) << script;
    EXPECT_NE(script.find("$owner.TopMost = $true"), std::string::npos);
    EXPECT_NE(script.find("$owner.Opacity = 0"), std::string::npos);
    EXPECT_NE(script.find("ShowDialog($owner)"), std::string::npos);
  }
  EXPECT_NE(pickFilesScript().find("$d.Title = 'Cuebolt - chon file'"), std::string::npos);
  EXPECT_NE(pickFilesScript().find("Multiselect = $true"), std::string::npos);
  EXPECT_NE(pickFolderScript().find("ShowNewFolderButton = $true"), std::string::npos);

  // The output: UTF-8 with a byte-order mark, Windows line ends.
  std::string out = withoutByteOrderMark("\xEF\xBB\xBF" "C:\\Clips\\Đêm 1.mov\r\nC:\\Clips\\b.mp4\r\n\r\n");
  EXPECT_EQ(splitPicked(out), (std::vector<std::string>{"C:\\Clips\\Đêm 1.mov", "C:\\Clips\\b.mp4"}));
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB\xBF"), "");
  EXPECT_EQ(withoutByteOrderMark("\xEF\xBB"), "\xEF\xBB");  // two bytes are kept
  EXPECT_EQ(withoutByteOrderMark("C:\\x"), "C:\\x");
}

TEST(Reveal, ExplorerOpensFoldersAndSelectsEverythingElse) {
  EXPECT_EQ(windowsCommandLine(explorerArgs("C:\\Clips\\Đêm", true)), "explorer C:\\Clips\\Đêm");
  EXPECT_EQ(windowsCommandLine(explorerArgs("C:\\Clips\\a b.mp4", false)),
            "explorer /select, \"C:\\Clips\\a b.mp4\"");
}

TEST(OpenUI, BrowserCandidatesAndTheDefaultHandler) {
  std::map<std::string, std::string> env{{"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                         {"ProgramFiles", "C:\\Program Files\\"},
                                         {"LOCALAPPDATA", "C:\\Users\\an\\AppData\\Local"}};
  auto lookup = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
  EXPECT_EQ(windowsBrowserPaths(lookup),
            (std::vector<std::string>{
                "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Users\\an\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe",
            }));
  env.erase("ProgramFiles(x86)");
  auto paths = windowsBrowserPaths(lookup);
  EXPECT_EQ(paths[0], "Microsoft\\Edge\\Application\\msedge.exe");  // relative: never there
  EXPECT_EQ(paths[3], "Google\\Chrome\\Application\\chrome.exe");

  EXPECT_EQ(windowsCommandLine(defaultBrowserArgs("http://127.0.0.1:40404/")),
            "rundll32 url.dll,FileProtocolHandler http://127.0.0.1:40404/");
  EXPECT_EQ(windowsCommandLine(browserArgs("http://127.0.0.1:40404/", "C:\\Users\\an\\Cuebolt\\ui-profile")),
            "--app=http://127.0.0.1:40404/ --user-data-dir=C:\\Users\\an\\Cuebolt\\ui-profile --no-first-run "
            "--no-default-browser-check --window-size=1360,900");
}

}  // namespace
}  // namespace cuebolt::sys
