#pragma once
// Helpers of the sys tests: temporary folders, scoped environment changes, and
// stand-ins for outside programs (see fake_tool.cpp).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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

// One start of a fake tool, as it recorded it.
struct Call {
  int pid = 0, pgid = 0, sid = 0;
  std::string fds;
  std::vector<std::string> args;
};

// A folder of stand-in programs, each a link to the fake tool under the name of the
// program it replaces.
class FakeTools {
 public:
  FakeTools() = default;
  ~FakeTools() {
    for (int fd : fifos_) ::close(fd);
  }

  const fs::path& dir() const { return dir_.path(); }

  // Adds a stand-in named `name`; returns its path.
  std::string add(const std::string& name) {
    fs::path p = dir_.path() / name;
    fs::create_symlink(CUEBOLT_FAKE_TOOL, p);
    return p.string();
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void out(const std::string& name, const std::string& text) { writeText(file(name, ".out"), text); }
  void err(const std::string& name, const std::string& text) { writeText(file(name, ".err"), text); }
  void exitCode(const std::string& name, int code) { writeText(file(name, ".exit"), std::to_string(code)); }
  void hang(const std::string& name, const std::string& how = "") { writeText(file(name, ".hang"), how); }
  void exitSequence(const std::string& name, const std::string& lines) { writeText(file(name, ".seq"), lines); }
  void noHang(const std::string& name) { std::filesystem::remove(file(name, ".hang")); }

  // Makes the stand-in signal each start, for waitStarted().
  void signalStarts(const std::string& name) {
    auto f = file(name, ".fifo");
    ::mkfifo(f.c_str(), 0600);
    int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    fifo_[name] = fd;
    fifos_.push_back(fd);
  }
  // Waits until the stand-in has recorded one more start.
  bool waitStarted(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(20)) {
    int fd = fifo_.at(name);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    char c;
    return ::read(fd, &c, 1) == 1;
  }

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
  TempDir dir_;
  std::map<std::string, int> fifo_;
  std::vector<int> fifos_;
};

}  // namespace cuebolt::sys::testing
