#pragma once
// The watch folder: every 2 s the task looks at one folder of this machine and
// sends, through the drop box, each media file that has stopped changing, is not
// held open for writing by another program, and can be opened. Ready files of a few seconds leave together as one job. Files already
// there when watching begins are not sent; a file is sent again only after it
// changes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/fields.h"
#include "base/locks.h"

namespace cuebolt::sys {
class WriteWatch;
}

namespace cuebolt::node {

using cuebolt::fromJSON;
using cuebolt::toOJson;

struct Config;
struct JobRequest;

struct WatchStatus {
  bool enabled = false;
  std::string path;
  int files = 0;
  std::string err;
  std::string last;
  static constexpr auto kFields = std::tuple{
      field("enabled", &WatchStatus::enabled),
      field("path", &WatchStatus::path),
      field("files", &WatchStatus::files),
      field("err", &WatchStatus::err, IfEmpty::Omit),
      field("last", &WatchStatus::last, IfEmpty::Omit),
  };
};

class Watcher {
 public:
  // What the watch folder needs of its node.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    virtual Config config() = 0;
    // Creates a drop-box job; returns its label. Throws Error.
    virtual std::string createJob(const JobRequest& req) = 0;
    virtual void statusChanged() = 0;
    // Local time now as "15:04:05".
    virtual std::string clockText();
    virtual Clock::time_point now() { return Clock::now(); }
  };

  static constexpr auto kPeriod = std::chrono::seconds(2);
  static constexpr int kMaxFiles = 5001;

  explicit Watcher(Mediator& m);
  ~Watcher();

  // The task: one look every 2 s until ctx ends.
  void run(const Context& ctx);
  // One look (the task's body; tests call it with their own clock).
  void look();
  WatchStatus status() const;

  static bool canOpen(const std::string& path);

 private:
  struct FileSig {
    int64_t size = 0;
    int64_t mtime = 0;
    int stable = 0;
    bool sent = false;
  };
  void forget();
  void setStatus(WatchStatus st);

  Mediator& m_;
  mutable Mutex mu_;
  WatchStatus st_ CUEBOLT_GUARDED_BY(mu_);
  // The task's own state.
  std::string folder_;
  std::optional<std::map<std::string, FileSig>> tracked_;
  std::set<std::string> ready_;
  std::optional<Clock::time_point> batchStart_;
  std::unique_ptr<sys::WriteWatch> writes_;  // of the current folder, with the tracked files
};

}  // namespace cuebolt::node
