#include <pthread.h>
#include <signal.h>

#include "sys/stopsignal.h"

namespace cuebolt::sys {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopSignals::prepare() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  prepare();
  thread_ = std::thread([this] {
    const sigset_t set = stopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (ending_) return;
      onStop_(sig);
    }
  });
}

StopSignals::~StopSignals() {
  ending_ = true;
  // Wakes the waiting thread; the signal is blocked everywhere, so it goes nowhere else.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace cuebolt::sys
