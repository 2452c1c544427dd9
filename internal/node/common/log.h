#pragma once
// The node's log.
//
// Each line gets a number (from 1, one lock orders numbers and file writes alike),
// the last 3000 lines stay in memory for the pages, which fetch them by number,
// and every line is appended to logs/cuebolt.log. The file is rotated inside the
// write that takes it past 5 MiB into cuebolt.log.1 (newest) .. .3 (oldest), so it
// never grows much beyond that. After the lock is released a line may be copied to
// standard error and is handed to two hooks: one tells the page-event hub that new
// lines exist, the other copies the lines of an embedded node into its host's log.
// Because the hooks run outside the lock, a hook may log again, here or in another
// Logger.
//
// Nothing here fails: a log file that cannot be opened (at start or after a
// rotation) means no file from then on; the ring, the echo and the hooks go on.
//
// The file is kept and shown to operators: callers never log passwords, session
// keys, hand-off tokens or query strings that carry them.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "base/json_fwd.h"
#include "base/locks.h"

namespace cuebolt::node {

using cuebolt::fromJSON;
using cuebolt::toOJson;

enum class LogLevel { Info, Warn, Error };

// "info", "warn" or "error".
const char* levelName(LogLevel level);

// One line as pages receive it.
struct LogLine {
  int64_t n = 0;   // line number, from 1
  int64_t at = 0;  // milliseconds since 1970-01-01 UTC
  std::string level;
  std::string msg;
  static constexpr auto kFields = std::tuple{
      field("n", &LogLine::n),
      field("at", &LogLine::at),
      field("level", &LogLine::level),
      field("msg", &LogLine::msg),
  };
};

// A line of the log file: local time to the millisecond, the level in brackets,
// the message and a line end ("2026-03-05 09:07:01.042 [info] ...\n").
std::string logFileLine(int64_t atMs, LogLevel level, std::string_view msg);

class Logger {
 public:
  static constexpr size_t kRingSize = 3000;
  static constexpr int64_t kRotateSize = 5 * 1024 * 1024;

  using NewLineHook = std::function<void()>;
  using ForwardHook = std::function<void(LogLevel, const std::string& msg)>;

  // Logs into the "logs" folder of the configuration folder, creating it. echo
  // copies every line to standard error. rotateAt is the file size beyond which the
  // file is rotated.
  Logger(const std::filesystem::path& configDir, bool echo, int64_t rotateAt = kRotateSize);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formatting follows fmt ("{}"); quote() gives the double-quoted form of names.
  template <class... A>
  void infof(fmt::format_string<A...> f, A&&... args) {
    add(LogLevel::Info, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void warnf(fmt::format_string<A...> f, A&&... args) {
    add(LogLevel::Warn, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void errorf(fmt::format_string<A...> f, A&&... args) {
    add(LogLevel::Error, fmt::format(f, std::forward<A>(args)...));
  }
  // One line with a finished message; what the forward hook of an embedded node
  // calls on its host's logger.
  void add(LogLevel level, std::string msg) CUEBOLT_EXCLUDES(mu_);

  // The kept lines numbered above after, oldest first; when most > 0, only the
  // newest most of them.
  std::vector<LogLine> since(int64_t after, int most) const CUEBOLT_EXCLUDES(mu_);

  // The logs folder.
  const std::filesystem::path& dir() const { return dir_; }

  // Closes the file; later lines still reach the ring, the echo and the hooks.
  void close() CUEBOLT_EXCLUDES(mu_);

  void setOnNew(NewLineHook hook) CUEBOLT_EXCLUDES(mu_);
  void setForward(ForwardHook hook) CUEBOLT_EXCLUDES(mu_);

 private:
  void openLocked() CUEBOLT_REQUIRES(mu_);
  void rotateLocked() CUEBOLT_REQUIRES(mu_);
  void closeLocked() CUEBOLT_REQUIRES(mu_);

  // constant after construction
  const std::filesystem::path dir_;
  const bool echo_;
  const int64_t rotateAt_;

  // mu_ also orders the file writes
  mutable Mutex mu_;
  std::vector<LogLine> ring_ CUEBOLT_GUARDED_BY(mu_);
  size_t next_ CUEBOLT_GUARDED_BY(mu_) = 0;
  bool full_ CUEBOLT_GUARDED_BY(mu_) = false;
  int64_t seq_ CUEBOLT_GUARDED_BY(mu_) = 0;
  int fd_ CUEBOLT_GUARDED_BY(mu_) = -1;
  int64_t size_ CUEBOLT_GUARDED_BY(mu_) = 0;
  NewLineHook onNew_ CUEBOLT_GUARDED_BY(mu_);
  ForwardHook fwd_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace cuebolt::node
