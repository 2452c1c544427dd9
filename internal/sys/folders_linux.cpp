#include "sys/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"

namespace cuebolt::sys {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string joinNormal(const fs::path& base, const fs::path& rest) {
  return (base / rest).lexically_normal().string();
}

// The user's configuration folder as the XDG rules give it, or empty. A relative
// XDG_CONFIG_HOME is invalid by those rules and ignored.
std::string userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = env("HOME");
  if (home.empty()) return {};
  return joinNormal(home, ".config");
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

// Creates dir 0700 unless it exists, then insists that it is a folder (not a link)
// owned by this user.
void ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("không tạo được thư mục " + quote(dir) + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Error("không đọc được thư mục " + quote(dir) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw Error("thư mục " + quote(dir) + " không thuộc người dùng này");
  }
}

}  // namespace

std::string configDir() {
  std::string home = env("BOLTCUE_HOME");
  if (!home.empty()) return home;
  std::string base = userConfigDir();
  if (!base.empty()) return joinNormal(base, "Cuebolt");
  std::string dir = joinNormal(tempDir(), "Cuebolt-" + std::to_string(::geteuid()));
  ensurePrivateDir(dir);
  return dir;
}

std::string defaultMediaRoot() {
  std::string home = env("HOME");
  if (!home.empty()) return joinNormal(home, fs::path("Cuebolt") / "Media");
  return joinNormal(configDir(), "Media");
}

}  // namespace cuebolt::sys
