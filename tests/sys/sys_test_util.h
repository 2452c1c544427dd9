#pragma once
// Helpers of the sys and app tests: temporary folders, scoped environment changes,
// and stand-ins for outside programs (see fake_tool.cpp). What differs by platform
// is in sys_test_util_posix.cpp and sys_test_util_windows.cpp.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ids.h"

namespace cuebolt::sys::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("cbt-sys-" + randomHex(6))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setVar(name_, value);
  }
  ~ScopedEnv() { setVar(name_, old_); }

 private:
  // Sets the variable, or removes it with nullopt, for this process and its children.
  static void setVar(const std::string& name, const std::optional<std::string>& value);
  std::string name_;
  std::optional<std::string> old_;
};

// This process's id.
int currentPid();
// Whether a process of that id is there and has not ended (on Linux: not been reaped).
bool processRunning(int pid);

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// One start of a fake tool, as it recorded it. On Windows pgid is the first process
// of the job object the tool runs in (0 outside any job; a child given a group of its
// own gets a job of its own, so it leads it; under Wine, see fake_tool_windows.cpp),
// sid is 0, and fds lists the standard streams it holds.
struct Call {
  int pid = 0, pgid = 0, sid = 0;
  std::string fds;
  std::vector<std::string> args;
};

// The fake tool this build made (as the build names it: a Linux path on Windows too).
std::string fakeToolPath();

// A folder of stand-in programs, each the fake tool under the name of the program it
// replaces: a symbolic link to it on Linux, a copy named NAME.exe on Windows (where
// the path returned stays NAME, as a program is named without ".exe" there).
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const fs::path& dir() const { return dir_.path(); }

  // Adds a stand-in named `name`; returns its path.
  std::string add(const std::string& name);
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void out(const std::string& name, const std::string& text) { writeText(file(name, ".out"), text); }
  void err(const std::string& name, const std::string& text) { writeText(file(name, ".err"), text); }
  void exitCode(const std::string& name, int code) { writeText(file(name, ".exit"), std::to_string(code)); }
  void hang(const std::string& name, const std::string& how = "") { writeText(file(name, ".hang"), how); }
  void exitSequence(const std::string& name, const std::string& lines) { writeText(file(name, ".seq"), lines); }
  void noHang(const std::string& name) { std::filesystem::remove(file(name, ".hang")); }

  // Makes the stand-in signal each start, for waitStarted(): through a FIFO on
  // Linux, a named semaphore on Windows.
  void signalStarts(const std::string& name);
  // Waits until the stand-in has recorded one more start.
  bool waitStarted(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(20));

  std::vector<Call> calls(const std::string& name) const {
    std::vector<Call> out;
    std::istringstream in(readText(file(name, ".log")));
    std::string line;
    Call cur;
    while (std::getline(in, line)) {
      if (line.rfind("pid ", 0) == 0) {
        cur = Call{};
        std::istringstream h(line);
        std::string w;
        h >> w >> cur.pid >> w >> cur.pgid >> w >> cur.sid >> w >> cur.fds;
      } else if (line.rfind("arg ", 0) == 0) {
        std::string arg;
        for (size_t i = 4; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            arg += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
          } else {
            arg += line[i];
          }
        }
        cur.args.push_back(arg);
      } else if (line == "end") {
        out.push_back(cur);
      }
    }
    return out;
  }

 private:
  fs::path file(const std::string& name, const char* ext) const {
    return dir_.path() / (name + ext);
  }
  // The platform's means of hearing the starts, one per stand-in that signals.
  struct Starts;
  TempDir dir_;
  std::map<std::string, std::unique_ptr<Starts>> starts_;
};

}  // namespace cuebolt::sys::testing
