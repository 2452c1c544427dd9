/*
 * Answers questions about the running process from C library calls and from /proc/self, which is
 * read afresh on every call, so no state is kept between functions. A /proc file that cannot be
 * opened reads as empty text, and callers get an empty or zero result instead of an error.
 */
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sys/self.h"

namespace cuebolt::sys {

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::vector<std::string> commandArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

int64_t processId() { return static_cast<int64_t>(::getpid()); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

long utcOffsetSeconds(std::time_t t) { return localTime(t).tm_gmtoff; }

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::optional<std::time_t> parseUtcTime(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  // strptime returns the first character it did not read, so text left over after the format is
  // refused as well as a mismatch.
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

int threadCount() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++count;
    ::closedir(d);
  }
  return count;
}

std::vector<ThreadTime> threadTimes() {
  std::vector<ThreadTime> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    // A thread may end after its entry was listed; its stat then reads empty, and the search for
    // parentheses below skips it.
    std::string stat = readText("/proc/self/task/" + tid + "/stat");
    // The name may itself hold spaces or parentheses, so the last ')' ends it: "12 (a) b) S 1"
    // gives "a) b".
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // The text after ") " starts at field 3, so the counter carries the stat file's own field
    // numbers: 14 is user time, 15 kernel time.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    out.push_back({tid, name, utime + stime});
  }
  ::closedir(d);
  return out;
}

long long cpuTicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

std::string processSummary() { return readText("/proc/self/status"); }

}  // namespace cuebolt::sys
