#include "sys/dialogs.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "sys/process.h"

namespace cuebolt::sys {

namespace {

// zenity's exit codes: 0 chosen, 1 cancelled or closed.
constexpr int kPickerCancelled = 1;

std::string pickerProgram() {
  const char* fake = std::getenv("BOLTCUE_TEST_PICKER");
  return fake && *fake ? fake : "zenity";
}

// Runs the picker; its output, or nothing when the user cancelled.
std::optional<std::string> runPicker(const Context& ctx, bool folder) {
  std::string prog = pickerProgram();
  if (findExecutable(prog).empty())
    throw Error("máy này không có hộp chọn file (cần cài zenity)", 500);
  std::vector<std::string> args{prog};
  for (auto& a : pickerArgs(folder)) args.push_back(a);
  Output res = runOutput(ctx, std::move(args), 4096);
  if (res.status.code == kPickerCancelled) {
    // GTK ends a program that cannot reach the display with the same code a closed
    // dialog gives: without this, no dialog would show and the page be told the user
    // cancelled.
    auto at = res.err.find("cannot open display");
    if (at == std::string::npos) return std::nullopt;
    auto end = res.err.find('\n', at);
    throw Error("hộp chọn file lỗi: " + trimSpace(res.err.substr(at, end == std::string::npos ? end : end - at)), 500);
  }
  if (!res.status.success()) throw Error("hộp chọn file lỗi: " + describe(res.status), 500);
  return std::move(res.out);
}

}  // namespace

std::vector<std::string> pickerArgs(bool folder) {
  if (folder) return {"--file-selection", "--directory", "--title=Cuebolt - chon thu muc"};
  return {"--file-selection", "--multiple", "--separator=\n", "--title=Cuebolt - chon file"};
}

std::vector<std::string> pickFiles(const Context& ctx) {
  auto out = runPicker(ctx, false);
  return out ? splitPicked(*out) : std::vector<std::string>{};
}

std::string pickFolder(const Context& ctx) {
  auto out = runPicker(ctx, true);
  return out ? trimSpace(*out) : std::string();
}

std::string fileURI(std::string_view absPath) {
  std::string uri = "file://";
  for (unsigned char c : absPath) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

std::vector<std::vector<std::string>> revealCommands(const std::string& absPath, bool isDir) {
  std::string uri = fileURI(absPath);
  std::string method = isDir ? "ShowFolders" : "ShowItems";
  std::string folder = isDir ? absPath : fs::path(absPath).parent_path().string();
  if (folder.empty()) folder = "/";
  return {
      {"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
       "--object-path", "/org/freedesktop/FileManager1", "--method",
       "org.freedesktop.FileManager1." + method, "['" + uri + "']", "''"},
      {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
       "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
       "org.freedesktop.FileManager1." + method, "array:string:" + uri, "string:"},
      {"xdg-open", folder},
  };
}

namespace {

// The path itself when it is a folder, else the nearest folder above it that is
// one: what may be opened. A path below a file ("/x/notes.txt/y") gives the
// file's folder, never the file.
std::string nearestFolder(std::string p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p;
    std::string up = fs::path(p).parent_path().string();
    if (up.empty() || up == p) return "/";
    p = std::move(up);
  }
}

}  // namespace

void reveal(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string p = fs::path(abs).lexically_normal().string();
  if (p.size() > 1 && endsWith(p, "/")) p.pop_back();
  struct stat st {};
  bool isDir = false;
  if (::stat(p.c_str(), &st) != 0) {
    // Nothing there: its nearest folder is shown instead.
    p = nearestFolder(p);
    isDir = true;
  } else {
    isDir = S_ISDIR(st.st_mode);
  }
  auto cmds = revealCommands(p, isDir);
  // The opener gets a folder only: it would open (or run) a file.
  cmds.back().back() = nearestFolder(cmds.back().back());
  // One D-Bus tool is enough: when the file manager's service is missing, the other
  // tool would find it missing too.
  for (size_t i = 0; i + 1 < cmds.size(); ++i) {
    if (findExecutable(cmds[i].front()).empty()) continue;
    try {
      auto res = runOutput(Context::background().withTimeout(std::chrono::seconds(8)), cmds[i]);
      if (res.status.success()) return;
    } catch (const Error&) {
    }
    break;
  }
  try {
    detach(cmds.back());
  } catch (const Error& e) {
    throw Error("không mở được trình quản lý file: " + e.text(), 500);
  }
}

}  // namespace cuebolt::sys
