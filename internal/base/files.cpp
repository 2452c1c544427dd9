#include "base/files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/error.h"
#include "base/tempfiles.h"

namespace cuebolt {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The path's UTF-8 text: its string() is in the ANSI code page on Windows.
    const std::u8string name = path.u8string();
    throw Error("open " + std::string(name.begin(), name.end()) + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void removeStaleTemporaries(const fs::path& path) {
  const std::string name = path.filename().string() + ".tmp";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    std::error_code kind;
    if ((n == name || n.rfind(name + "-", 0) == 0) && it->is_regular_file(kind)) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace cuebolt
