/*
 * Turns SIGINT and SIGTERM into ordinary calls of a callback. The handler writes the signal's
 * number as one byte to a process-wide pipe, and the watcher's thread polls that pipe and passes
 * each byte on. An eventfd wakes the same poll when the watcher ends.
 */
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace cuebolt::app {

namespace {

int gPipe[2] = {-1, -1};
struct sigaction gOldInt, gOldTerm;

void onSignalHandler(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = onSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{gPipe[0], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      unsigned char b;
      while (::read(gPipe[0], &b, 1) == 1) onSignal_(b);
    }
  });
}

// The old handlers go back first, so a later signal doesn't meet a closed pipe.
SignalWatcher::~SignalWatcher() {
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace cuebolt::app
