#pragma once
// Interrupt and termination signals of the whole process, handed to a callback on a
// thread of this watcher. The handler itself only writes to a pipe, so whichever
// thread the system picks to receive a signal, nothing else runs inside it.
#include <functional>
#include <thread>

namespace cuebolt::app {

class SignalWatcher {
 public:
  // Only one watcher may exist at a time.
  explicit SignalWatcher(std::function<void(int)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::function<void(int)> onSignal_;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace cuebolt::app
