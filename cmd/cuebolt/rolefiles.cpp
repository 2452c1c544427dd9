#include "rolefiles.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/files.h"
#include "sys/process.h"

namespace cuebolt::app {

namespace {
constexpr uintmax_t kSupLogLimit = 2 * 1024 * 1024;
}

std::string logsDir(const std::string& dir) { return (fs::path(dir) / "logs").string(); }
std::string stoppedMarker(const std::string& dir) { return (fs::path(dir) / "worker.stopped").string(); }

int runPort(const std::string& dir) {
  try {
    Json j = parseJSON(readFile(fs::path(dir) / "run.json"));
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
  auto size = fs::file_size(file, ec);
  if (!ec && size > limit) fs::rename(file, file + ".1", ec);
}

void supLog(const std::string& dir, std::string_view message) {
  std::string logs = logsDir(dir);
  ::mkdir(logs.c_str(), 0755);
  std::string file = logs + "/supervisor.log";
  rotateIfOver(file, kSupLogLimit);
  sys::Fd f = sys::openAppend(file, 0644);
  if (!f) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  // One write, so lines of two processes never interleave.
  (void)!::write(f.get(), line.data(), line.size());
}

}  // namespace cuebolt::app
