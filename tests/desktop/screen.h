#pragma once
// A virtual X display for the window tests, and what they need to look at it and
// act on it as a user would (xdotool, xprop). Each test has a display of its own.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "harness/harness.h"
#include "sys/process.h"

namespace cuebolt::desktop::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Output of a helper program, bounded in time; "" when it failed.
inline std::string tool(std::vector<std::string> args, Duration limit = 10s) {
  try {
    auto ctx = Context::background().withTimeout(limit);
    auto r = sys::runOutput(ctx, std::move(args));
    return r.status.success() ? r.out : "";
  } catch (const std::exception&) {
    return "";
  }
}

// Xvfb at 1920 × 1080 on a display number it chooses itself, and the environment
// a desktop session gives its programs: a runtime folder and a home of their own,
// settings kept in memory.
class Screen {
 public:
  Screen() {
    xvfb_ = sys::spawn({.args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                        .out = sys::Redirect::pipe()});
    sys::Fd out = xvfb_.takeStdout();
    auto line = sys::readLine(out.get(), 20s);
    if (line.kind == sys::LineRead::Kind::Line) display_ = ":" + std::string(trimSpace(line.text));
    ::chmod(runtime_.path().c_str(), 0700);
    env_.emplace_back("DISPLAY", display_);
    env_.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    env_.emplace_back("XDG_RUNTIME_DIR", runtime_.path().string());
    env_.emplace_back("HOME", home_.path().string());
    env_.emplace_back("XDG_CONFIG_HOME", std::nullopt);
    env_.emplace_back("XDG_DATA_HOME", std::nullopt);
    env_.emplace_back("XDG_CACHE_HOME", std::nullopt);
    env_.emplace_back("NO_AT_BRIDGE", "1");
    env_.emplace_back("GSETTINGS_BACKEND", "memory");
  }
  ~Screen() {
    env_.clear();
    if (xvfb_) {
      xvfb_.signal(SIGTERM);
      if (!xvfb_.waitFor(10s)) xvfb_.kill();
    }
  }
  bool up() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const fs::path& home() const { return home_.path(); }
  const fs::path& runtime() const { return runtime_.path(); }

  // Top-level windows of class "webview" titled "Cuebolt".
  std::vector<std::string> appWindows() const {
    std::vector<std::string> found;
    for (auto& id : split(tool({"xdotool", "search", "--onlyvisible", "--class", "^webview$"}))) {
      if (trimSpace(tool({"xdotool", "getwindowname", id})) == "Cuebolt") found.push_back(id);
    }
    return found;
  }
  // Visible windows whose title is exactly `title` (plain text, no pattern signs).
  std::vector<std::string> windowsTitled(const std::string& title) const {
    std::vector<std::string> found;
    for (auto& id : split(tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"})))
      if (trimSpace(tool({"xdotool", "getwindowname", id})) == title) found.push_back(id);
    return found;
  }

  // A left click at a point of a window (relative to its top left corner).
  void click(const std::string& id, int x, int y) const {
    auto g = geometry(id);
    tool({"xdotool", "mousemove", "--sync", std::to_string(g.x + x), std::to_string(g.y + y), "click", "1"});
  }
  // Keys pressed with the window focused ("Escape", "ctrl+a", ...).
  void keys(const std::string& id, const std::vector<std::string>& names) const {
    tool({"xdotool", "windowfocus", "--sync", id});
    std::vector<std::string> args = {"xdotool", "key", "--delay", "50"};
    args.insert(args.end(), names.begin(), names.end());
    tool(args);
  }
  void type(const std::string& id, const std::string& text) const {
    tool({"xdotool", "windowfocus", "--sync", id});
    tool({"xdotool", "type", "--delay", "20", text});
  }

  struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
  };
  Geometry geometry(const std::string& id) const {
    Geometry g;
    for (auto& kv : split(tool({"xdotool", "getwindowgeometry", "--shell", id}))) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      int v = std::atoi(kv.c_str() + eq + 1);
      std::string k = kv.substr(0, eq);
      if (k == "X") g.x = v;
      else if (k == "Y") g.y = v;
      else if (k == "WIDTH") g.width = v;
      else if (k == "HEIGHT") g.height = v;
    }
    return g;
  }

 private:
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == '\n' || c == ' ') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  sys::Child xvfb_;
  std::string display_;
  test::TempDir runtime_, home_;
  std::deque<ScopedEnv> env_;  // never moved: each restores its variable once
};

// The window program started with arguments; its ready line and its end can be
// awaited, and it is killed with the test when it is still running.
class WindowProgram {
 public:
  explicit WindowProgram(std::vector<std::string> args) {
    args.insert(args.begin(), CUEBOLT_WINDOW_PROGRAM);
    proc_ = sys::spawn({.args = std::move(args), .out = sys::Redirect::pipe(), .err = sys::Redirect::pipe()});
    out_ = proc_.takeStdout();
    err_ = proc_.takeStderr();
  }
  ~WindowProgram() {
    if (proc_ && !proc_.waitFor(0s)) proc_.kill();
  }
  // Everything on standard output up to its end (bounded).
  std::string readAllOut(Duration limit = 30s) { return readAll(out_, limit); }
  std::string readAllErr(Duration limit = 10s) { return readAll(err_, limit); }
  std::optional<sys::ExitStatus> waitFor(Duration limit) { return proc_.waitFor(limit); }
  int pid() const { return proc_.pid(); }

 private:
  static std::string readAll(sys::Fd& fd, Duration limit) {
    std::string text;
    auto until = Clock::now() + limit;
    while (fd) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) {
        fd.reset();
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  sys::Child proc_;
  sys::Fd out_, err_;
};

}  // namespace cuebolt::desktop::testing
