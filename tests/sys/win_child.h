#pragma once
// The Windows tests' stand-in for outside programs: the test program itself. Started
// with CUEBOLT_SYS_CHILD set, it does what the variable says and ends before any
// test runs. Copied under another name (a browser's, PowerShell's) it does the same.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "sys/dialogs.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "sys/winproc.h"

namespace cuebolt::sys::testing {

inline void writeOut(DWORD stream, std::string_view text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// This process's arguments as Windows' parser splits its command line.
inline std::vector<std::string> ownArgs() {
  static LazyProc<LPWSTR* WINAPI(LPCWSTR, int*)> commandLineToArgv{"shell32.dll", "CommandLineToArgvW"};
  int argc = 0;
  LPWSTR* argv = commandLineToArgv.get()(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf16ToUtf8(argv[i]));
  return args;
}

// The modes: "args" writes the arguments one per line; "exit:N" ends with N;
// "streams" writes to both streams; "ready" writes a line, then waits a minute;
// "parent" starts a "ready" child of its own and waits; "record:FILE" writes its
// program path and arguments to FILE, one per line; "pick" answers as PowerShell
// showing the file picker would (a byte-order mark, two paths), but only when it
// got exactly the picker's command, else ends with 9; "cancel" writes nothing;
// "hold:FILE" holds FILE open, shared with nobody, for a minute; "asker:FILE" waits
// in runOutput for a "hold:FILE" child; "lend:PID:FILE" gives process PID a copy of
// its output's handle, writes that copy's value to FILE and waits a minute.
inline const int kChildMode = [] {
  std::string mode = envVar("CUEBOLT_SYS_CHILD");
  if (mode.empty()) return 0;
  std::vector<std::string> args = ownArgs();
  if (mode == "args") {
    for (size_t i = 1; i < args.size(); ++i) writeOut(STD_OUTPUT_HANDLE, args[i] + "\n");
    ExitProcess(0);
  }
  if (mode.rfind("exit:", 0) == 0) ExitProcess(static_cast<UINT>(std::stoul(mode.substr(5))));
  if (mode == "streams") {
    writeOut(STD_OUTPUT_HANDLE, "to out\n");
    writeOut(STD_ERROR_HANDLE, "to err\n");
    ExitProcess(0);
  }
  if (mode == "parent") {
    SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", L"ready");
    spawn({.args = {exe()}, .out = Redirect::inherit(), .grouping = Grouping::Same}).release();
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode == "ready") {
    writeOut(STD_OUTPUT_HANDLE, "ready\n");
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode.rfind("record:", 0) == 0) {
    args[0] = exe();
    {
      std::ofstream out(pathFromUtf8(mode.substr(7)), std::ios::binary);
      for (auto& a : args) out << a << "\n";
    }
    ExitProcess(0);
  }
  if (mode == "pick") {
    std::vector<std::string> want = powershellArgs(pickFilesScript());
    if (std::vector<std::string>(args.begin() + 1, args.end()) != std::vector<std::string>(want.begin() + 1, want.end()))
      ExitProcess(9);
    writeOut(STD_OUTPUT_HANDLE, "\xEF\xBB\xBF" "C:\\Clips\\Đêm diễn 1.mov\r\nC:\\Clips\\Sân khấu.mp4\r\n");
    ExitProcess(0);
  }
  if (mode.rfind("hold:", 0) == 0) {
    // Holds FILE open, shared with nobody, while it runs.
    HANDLE h = CreateFileW(utf8ToUtf16(mode.substr(5)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) ExitProcess(71);
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode.rfind("asker:", 0) == 0) {
    // Waits for the answer of a "hold:FILE" child of its own, which never comes in time.
    SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", utf8ToUtf16("hold:" + mode.substr(6)).c_str());
    runOutput(Context::background(), {exe()});
    ExitProcess(0);
  }
  if (mode.rfind("lend:", 0) == 0) {
    // The pipe of its output then stays open in that process after this one ends.
    std::string rest = mode.substr(5);
    size_t colon = rest.find(':');
    HANDLE to = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::stoul(rest.substr(0, colon))));
    HANDLE lent = nullptr;
    if (!to || !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), to, &lent, 0, FALSE,
                                DUPLICATE_SAME_ACCESS))
      ExitProcess(72);
    std::wstring file = utf8ToUtf16(rest.substr(colon + 1));
    {
      std::ofstream out(std::filesystem::path(file + L".tmp"), std::ios::binary);
      out << reinterpret_cast<uintptr_t>(lent);
    }
    MoveFileExW((file + L".tmp").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode == "cancel") ExitProcess(0);
  ExitProcess(70);
}();

// Sets the stand-in's mode for the children started in this scope.
class ChildMode {
 public:
  explicit ChildMode(const std::string& mode) {
    SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", utf8ToUtf16(mode).c_str());
  }
  ~ChildMode() { SetEnvironmentVariableW(L"CUEBOLT_SYS_CHILD", nullptr); }
};

// Sets (or, with nullptr, removes) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(utf8ToUtf16(name)), old_(envVar(name)) {
    SetEnvironmentVariableW(name_.c_str(), value ? utf8ToUtf16(value).c_str() : nullptr);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_.empty() ? nullptr : utf8ToUtf16(old_).c_str()); }

 private:
  std::wstring name_;
  std::string old_;
};

}  // namespace cuebolt::sys::testing
