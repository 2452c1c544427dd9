#include "sys/host.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "sys/mounts.h"

namespace cuebolt::sys {

namespace fs = std::filesystem;

std::string reportedHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) {
    fs::path resolved = fs::canonical(p, ec);
    return ec ? p.string() : resolved.string();
  }
  // No /proc: the first argument of the command line is all there is.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

uint64_t diskFree(const std::string& path) {
  // A share's network path is no folder here: its room is that of the mount it
  // resolves to (made absolute, it would name a folder below the working folder).
  const std::string local = localPath(path);
  std::error_code ec;
  fs::path p = fs::absolute(local, ec);
  if (ec) p = local;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    fs::path parent = p.parent_path();
    if (parent == p || parent.empty()) throw Error("không đọc được dung lượng ổ");
    p = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) {
    throw Error("statvfs " + quote(p.string()) + ": " + std::strerror(errno));
  }
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void hideDir(const std::string&) {}

void lowerPriority() {
  constexpr int kBelowNormal = 10;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    char* end = nullptr;
    std::string name = e.path().filename().string();
    long tid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    // Linux keeps a nice value per thread, so each one is lowered on its own.
    errno = 0;
    int cur = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0 || cur >= kBelowNormal) continue;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kBelowNormal);
  }
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace cuebolt::sys
