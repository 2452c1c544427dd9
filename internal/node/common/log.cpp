/*
 * Keeps the log in a ring in memory and in a file that it rotates by size. add numbers and stores
 * each line under mu_, which gives ring and file the same order, then echoes it and calls the
 * hooks with the lock released. since reads back from the ring, never from the file. An fd_ below
 * zero means that no file is open, and add then skips the file step.
 */
#include "node/common/log.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/json.h"
#include "base/locks.h"
#include "sys/fileinfo.h"
#include "sys/process.h"
#include "sys/self.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

constexpr const char* kFileName = "cuebolt.log";

std::filesystem::path numbered(const std::filesystem::path& dir, int i) {
  return dir / (std::string(kFileName) + "." + std::to_string(i));
}

}  // namespace

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Info: break;
  }
  return "info";
}

std::string logFileLine(int64_t atMs, LogLevel level, std::string_view msg) {
  int64_t secs = atMs / 1000;
  int64_t ms = atMs % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative rest: -1 ms gives secs 0
  // and ms -1, corrected to secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm = sys::localTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} [{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                     levelName(level), msg);
}

Logger::Logger(const std::filesystem::path& configDir, bool echo, int64_t rotateAt)
    : dir_(configDir / "logs"), echo_(echo), rotateAt_(rotateAt), ring_(kRingSize) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  MutexLock lk(mu_);
  openLocked();
}

Logger::~Logger() {
  MutexLock lk(mu_);
  closeLocked();
}

void Logger::openLocked() {
  std::string path = sys::utf8FromPath(dir_ / kFileName);
  fd_ = sys::openAppend(path, 0644).release();
  if (fd_ < 0) return;
  // Bytes already in the file count toward the rotation limit, so a restart does not begin a new
  // allowance.
  size_ = std::max<int64_t>(sys::fdSize(fd_), 0);
}

void Logger::closeLocked() {
  sys::Fd(fd_).reset();
  fd_ = -1;
}

void Logger::rotateLocked() {
  closeLocked();
  std::error_code ec;
  // Oldest first: each step frees the name the next one needs. Errors are ignored, since the
  // numbered files are missing until enough rotations have happened.
  fs::remove(numbered(dir_, 3), ec);
  fs::rename(numbered(dir_, 2), numbered(dir_, 3), ec);
  fs::rename(numbered(dir_, 1), numbered(dir_, 2), ec);
  fs::rename(dir_ / kFileName, numbered(dir_, 1), ec);
  size_ = 0;
  openLocked();
}

void Logger::add(LogLevel level, std::string msg) {
  int64_t at = nowMs();
  std::string line = logFileLine(at, level, msg);
  NewLineHook onNew;
  ForwardHook fwd;
  {
    MutexLock lk(mu_);
    ++seq_;
    ring_[next_] = LogLine{seq_, at, levelName(level), msg};
    next_ = (next_ + 1) % kRingSize;
    if (next_ == 0) full_ = true;
    if (fd_ >= 0) {
      size_ += sys::writeFd(fd_, line);
      if (size_ > rotateAt_) rotateLocked();
    }
    // Copies let the hooks run after the lock is released. A hook just replaced through setOnNew
    // or setForward may therefore still be called.
    onNew = onNew_;
    fwd = fwd_;
  }
  if (echo_) sys::writeFd(sys::stderrFd(), line);
  if (onNew) onNew();
  if (fwd) fwd(level, msg);
}

std::vector<LogLine> Logger::since(int64_t after, int most) const {
  MutexLock lk(mu_);
  size_t start = full_ ? next_ : 0;
  size_t count = full_ ? kRingSize : next_;
  // Lines sit in the ring in number order; skip those not wanted before copying.
  size_t first = count;
  for (size_t i = 0; i < count; ++i) {
    if (ring_[(start + i) % kRingSize].n > after) {
      first = i;
      break;
    }
  }
  if (most > 0 && count - first > static_cast<size_t>(most)) first = count - static_cast<size_t>(most);
  std::vector<LogLine> out;
  out.reserve(count - first);
  for (size_t i = first; i < count; ++i) out.push_back(ring_[(start + i) % kRingSize]);
  return out;
}

void Logger::close() {
  MutexLock lk(mu_);
  closeLocked();
}

void Logger::setOnNew(NewLineHook hook) {
  MutexLock lk(mu_);
  onNew_ = std::move(hook);
}

void Logger::setForward(ForwardHook hook) {
  MutexLock lk(mu_);
  fwd_ = std::move(hook);
}

}  // namespace cuebolt::node
