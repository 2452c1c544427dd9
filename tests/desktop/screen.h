#pragma once
// A virtual X display for the window tests, and what they need to look at it and
// act on it as a user would (xdotool, xprop). Each test has a display of its own.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "harness/harness.h"
#include "sys/process.h"
#include "support/built_paths.h"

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
//
// With `accessible`, the display also has a session bus of its own and the GTK
// programs on it talk to the accessibility bus, so that a test can read a dialog's
// state (dialog()) and wait for it instead of for the time it takes to draw.
//
// GTK's file dialogs open in the folder their program was started in, not in the
// recently used files, as on a desktop that keeps no such list.
class Screen {
 public:
  explicit Screen(bool accessible = false) {
    xvfb_ = sys::spawn({.args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                        .out = sys::Redirect::pipe()});
    sys::Fd out = xvfb_.takeStdout();
    auto line = sys::readLine(out.get(), 20s);
    if (line.kind == sys::LineRead::Kind::Line) display_ = ":" + std::string(trimSpace(line.text));
    ::chmod(runtime_.path().c_str(), 0700);
    fs::create_directories(home_.path() / ".config" / "gtk-3.0");
    std::ofstream(home_.path() / ".config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-recent-files-enabled=false\n";
    env_.emplace_back("DISPLAY", display_);
    env_.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    env_.emplace_back("XDG_RUNTIME_DIR", runtime_.path().string());
    env_.emplace_back("HOME", home_.path().string());
    env_.emplace_back("XDG_CONFIG_HOME", std::nullopt);
    env_.emplace_back("XDG_DATA_HOME", std::nullopt);
    env_.emplace_back("XDG_CACHE_HOME", std::nullopt);
    env_.emplace_back("GSETTINGS_BACKEND", "memory");
    // A desktop's file dialogs browse the network for places to show (gvfs's network
    // locations ask the LAN by NetBIOS and DNS-SD) and may go through a portal: the
    // test's dialogs see this machine's files only, so nothing they start leaves it.
    env_.emplace_back("GIO_USE_VFS", "local");
    env_.emplace_back("GIO_USE_VOLUME_MONITOR", "unix");
    env_.emplace_back("GTK_USE_PORTAL", "0");
    env_.emplace_back("AT_SPI_BUS_ADDRESS", std::nullopt);
    if (!accessible) {
      env_.emplace_back("NO_AT_BRIDGE", "1");
      return;
    }
    env_.emplace_back("NO_AT_BRIDGE", std::nullopt);
    bus_ = sys::spawn({.args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                       .out = sys::Redirect::pipe()});
    sys::Fd busOut = bus_.takeStdout();
    auto address = sys::readLine(busOut.get(), 20s);
    if (address.kind == sys::LineRead::Kind::Line) busAddress_ = trimSpace(address.text);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", busAddress_);
  }
  ~Screen() {
    env_.clear();
    // The accessibility bus and its registry end with the session bus they came from.
    for (auto* child : {&bus_, &xvfb_}) {
      if (!*child) continue;
      child->signal(SIGTERM);
      if (!child->waitFor(10s)) child->kill();
    }
  }
  // The display, and its session bus when it was asked for one.
  bool up() const { return !display_.empty() && (!bus_ || !busAddress_.empty()); }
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

  // What the accessibility bus tells of the visible dialog titled `title` (on an
  // accessible screen): its file list's rows and selected rows, its visible text
  // field's text and focus; nullopt while no such dialog shows.
  struct Dialog {
    int rows = -1, selected = -1;
    std::optional<std::string> entry;
    bool entryFocused = false;
  };
  std::optional<Dialog> dialog(const std::string& title) const {
    std::string line = tool({"/usr/bin/python3", built::kDialogStateScript, title});
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Dialog d;
    d.rows = j.value("rows", -1);
    d.selected = j.value("selected", -1);
    if (j.contains("entry")) d.entry = j["entry"].get<std::string>();
    d.entryFocused = j.value("entryFocused", false);
    return d;
  }
  // Puts `path` into the location field of the file dialog `id` titled `title`
  // (opened with "/", as a user starts typing a path) and waits until the field
  // holds it, as put or completed with the "/" of a folder; put again when the field
  // came to hold anything else. The text is set through the accessibility interface,
  // not typed: see dialog_state.py. A failure says what the field last held.
  ::testing::AssertionResult typeLocation(const std::string& id, const std::string& title,
                                          const std::string& path) const {
    std::optional<Dialog> last;
    auto holdsPath = [&] {
      last = dialog(title);
      return last && last->entryFocused && (last->entry == path || last->entry == path + "/");
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
      bool focused = test::eventually(
          [&] {
            last = dialog(title);
            if (last && last->entryFocused) return true;
            keys(id, {"slash"});
            return false;
          },
          10s);
      if (!focused) continue;
      setEntry(title, path);
      if (test::eventually(holdsPath, 10s)) return ::testing::AssertionSuccess();
    }
    if (!last) return ::testing::AssertionFailure() << "no dialog titled " << title;
    return ::testing::AssertionFailure() << "the location field held \"" << last->entry.value_or("(none)")
                                         << "\"" << (last->entryFocused ? "" : ", not focused") << ", not \""
                                         << path << "\"";
  }
  // Sets the visible text field of the dialog titled `title` to `text`.
  void setEntry(const std::string& title, const std::string& text) const {
    tool({"/usr/bin/python3", built::kDialogStateScript, title, text});
  }
  // Return in dialog `id` titled `title`, after a path was typed into it, until
  // `answered`. A dialog checks a typed path in the background and ignores Return
  // until then: pressed again while that dialog still shows with the path in its
  // field, so that no key reaches the window behind it or the next dialog.
  bool acceptTyped(const std::string& id, const std::string& title, const std::function<bool()>& answered) const {
    for (int i = 0; i < 20 && !answered(); ++i) {
      auto open = windowsTitled(title);
      if (std::find(open.begin(), open.end(), id) == open.end()) break;
      auto d = dialog(title);
      if (!d || !d->entry || d->entry->empty()) break;
      if (!keys(id, {"Return"})) break;
      test::eventually(answered, 3s);
    }
    return answered();
  }
  // Keys pressed with the window focused ("Escape", "ctrl+a", ...); none when the
  // window could not be focused (it is gone): they would reach another one.
  bool keys(const std::string& id, const std::vector<std::string>& names) const {
    if (!focus(id)) return false;
    std::vector<std::string> args = {"xdotool", "key", "--delay", "50"};
    args.insert(args.end(), names.begin(), names.end());
    return succeeds(args);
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
  bool focus(const std::string& id) const { return succeeds({"xdotool", "windowfocus", "--sync", id}); }
  static bool succeeds(std::vector<std::string> args) {
    try {
      auto ctx = Context::background().withTimeout(10s);
      return sys::runOutput(ctx, std::move(args)).status.success();
    } catch (const std::exception&) {
      return false;
    }
  }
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

  sys::Child xvfb_, bus_;
  std::string display_, busAddress_;
  test::TempDir runtime_, home_;
  std::deque<ScopedEnv> env_;  // never moved: each restores its variable once
};

// The window program started with arguments; its ready line and its end can be
// awaited, and it is killed with the test when it is still running. Its standard
// error is read all along (GTK and its accessibility bridge can say a lot): a full
// pipe would stop the program in the middle of a warning.
class WindowProgram {
 public:
  explicit WindowProgram(std::vector<std::string> args) {
    args.insert(args.begin(), built::kWindowProgram);
    proc_ = sys::spawn({.args = std::move(args), .out = sys::Redirect::pipe(), .err = sys::Redirect::pipe()});
    out_ = proc_.takeStdout();
    errReader_ = std::thread([this, err = proc_.takeStderr()]() mutable { drain(err); });
  }
  ~WindowProgram() {
    if (proc_ && !proc_.waitFor(0s)) proc_.kill();
    stop_ = true;
    errReader_.join();
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // Everything on standard output up to its end (bounded).
  std::string readAllOut(Duration limit = 30s) {
    std::string text;
    auto until = Clock::now() + limit;
    while (out_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) {
        out_.reset();
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // Standard error up to its end, or what came within `limit`.
  std::string readAllErr(Duration limit = 10s) {
    test::eventually([&] { return errEnded_.load(); }, limit);
    std::lock_guard lk(errMu_);
    return err_;
  }
  std::optional<sys::ExitStatus> waitFor(Duration limit) { return proc_.waitFor(limit); }
  int pid() const { return proc_.pid(); }

 private:
  void drain(sys::Fd& fd) {
    while (fd && !stop_) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(errMu_);
      if (err_.size() < (1u << 20)) err_.append(buf, static_cast<size_t>(n));
    }
    errEnded_ = true;
  }

  sys::Child proc_;
  sys::Fd out_;
  std::mutex errMu_;
  std::string err_;
  std::atomic<bool> stop_{false}, errEnded_{false};
  std::thread errReader_;
};

}  // namespace cuebolt::desktop::testing
