/*
 * Walks the process's threads in /proc/self/task and sets the nice value to kLowNice where it is
 * lower.
 */
#include "sys/priority.h"

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace cuebolt::sys {

void lowerPriority() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    id_t tid = 0;
    try {
      tid = static_cast<id_t>(std::stoul(it->path().filename().string()));
    } catch (...) {
      continue;
    }
    // -1 is also a valid nice value, so only errno, cleared beforehand, shows a failure.
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || now >= kLowNice) continue;
    ::setpriority(PRIO_PROCESS, tid, kLowNice);
  }
}

}  // namespace cuebolt::sys
