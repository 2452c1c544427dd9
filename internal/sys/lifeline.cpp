#include "sys/lifeline.h"

namespace cuebolt::sys {

LifelineWatch::LifelineWatch(std::function<void()> gone) : gone_(std::move(gone)) {
  if (!stdinIsPipe()) return;
  thread_ = std::thread([this] {
    // Short waits: the watch also ends with its owner, which sets ending_.
    while (!ending_) {
      if (stdinClosed(std::chrono::milliseconds(200))) {
        if (!ending_) gone_();
        return;
      }
    }
  });
}

LifelineWatch::~LifelineWatch() {
  ending_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace cuebolt::sys
