/*
 * Turns log-on start on and off by writing or removing one desktop file. Its path is worked out
 * from the environment on each call and nothing is cached, so the file on disk is the only state.
 * Switching on validates and quotes the program path before touching the disk.
 */
#include "sys/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/error.h"
#include "base/files.h"

namespace cuebolt::sys {

namespace {

// An empty HOME counts as unset and falls back to the password database; "" when neither names a
// directory.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// One argument of the Exec key in double quotes. Inside the quotes `"`, `` ` ``,
// `$` and `\` take a backslash; the key's value then doubles every backslash, and
// "%" (a field code) is written "%%".
std::string execQuote(const std::string& arg) {
  // Two passes, in this order: `/a$b` first becomes `"/a\$b"`, then `"/a\\$b"`. Doubling first
  // would leave the quoting backslashes single.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::string autostartFile() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset.
  std::string base = x && *x == '/' ? std::string(x) : std::string();
  if (base.empty()) {
    std::string home = homeDir();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/autostart/Cuebolt.desktop";
}

std::string autostartEntry(const std::string& exe) {
  if (exe.empty() || exe.front() != '/')
    throw Error("đường dẫn chương trình không hợp lệ cho khởi động cùng máy", 500);
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : exe)
    if (c < 0x20 || c == 0x7f)
      throw Error("đường dẫn chương trình không hợp lệ cho khởi động cùng máy", 500);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Cuebolt\n"
         "Exec=" + execQuote(exe) + " --service\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

void setAutostart(bool on, const std::string& exe) {
  std::string file = autostartFile();
  if (file.empty()) throw Error("không tìm thấy thư mục cấu hình của người dùng", 500);
  if (!on) {
    if (!autostartEnabled()) return;
    std::error_code ec;
    // remove also returns false when the file has vanished since the check; only a set ec is a
    // failure.
    if (!fs::remove(file, ec) && ec)
      throw Error("không xoá được mục khởi động cùng máy: " + ec.message(), 500);
    return;
  }
  std::string text = autostartEntry(exe);
  std::error_code ec;
  // ec is not checked: without the directory the write below fails and reports it.
  fs::create_directories(fs::path(file).parent_path(), ec);
  try {
    writeFileAtomic(file, text, 0644);
  } catch (const Error& e) {
    throw Error("không ghi được mục khởi động cùng máy: " + e.text(), 500);
  }
}

bool autostartEnabled() {
  std::string file = autostartFile();
  std::error_code ec;
  return !file.empty() && fs::is_regular_file(file, ec);
}

}  // namespace cuebolt::sys
