#include "rolefiles.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/files.h"
#include "sys/fileinfo.h"
#include "sys/process.h"
#include "sys/self.h"
#include "sys/wide.h"

namespace cuebolt::app {

namespace {
constexpr uintmax_t kSupLogLimit = 2 * 1024 * 1024;
}

// Names are joined with "/", which Windows takes as well: the text stays the UTF-8
// it came in, and each use goes through the system's path form.
std::string logsDir(const std::string& dir) { return dir + "/logs"; }
std::string stoppedMarker(const std::string& dir) { return dir + "/worker.stopped"; }

void makeLogsDir(const std::string& dir) { sys::makeDir(logsDir(dir), 0755); }

bool exists(const std::string& path) { return sys::linkInfo(path).exists(); }

int runPort(const std::string& dir) {
  try {
    Json j = parseJSON(readFile(sys::pathFromUtf8(dir) / "run.json"));
    if (!j.is_object()) return 0;
    auto it = j.find("port");
    if (it == j.end() || !it->is_number()) return 0;
    return it->get<int>();
  } catch (const std::exception&) {
    return 0;
  }
}

void rotateIfOver(const std::string& file, uintmax_t limit) {
  std::error_code ec;
  const fs::path p = sys::pathFromUtf8(file);
  auto size = fs::file_size(p, ec);
  if (!ec && size > limit) fs::rename(p, sys::pathFromUtf8(file + ".1"), ec);
}

void supLog(const std::string& dir, std::string_view message) {
  makeLogsDir(dir);
  std::string file = logsDir(dir) + "/supervisor.log";
  rotateIfOver(file, kSupLogLimit);
  sys::Fd f = sys::openAppend(file, 0644);
  if (!f) return;
  std::time_t t = std::time(nullptr);
  std::tm tm = sys::localTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  // One write, so lines of two processes never interleave.
  sys::writeFd(f.get(), line);
}

}  // namespace cuebolt::app
