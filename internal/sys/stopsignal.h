#pragma once
// The process's requests to stop: SIGINT and SIGTERM on Linux; on Windows, where a
// program gets no signals, Ctrl-C and Ctrl-Break and the console's close, log-off and
// shut-down events, and for a program without a console a close (taskkill without
// /f) or the end of the session sent to a hidden window of the watch.
#include <atomic>
#include <functional>
#include <thread>

namespace cuebolt::sys {

class StopSignals {
 public:
  // Call in the main thread before any other thread starts. Linux: blocks the two
  // signals there, so every thread started later inherits the block and only the
  // watch below receives them (no other thread is interrupted in a system call).
  // Windows: nothing.
  static void prepare();

  // Starts the watch: onStop gets the signal's number (SIGINT for an interrupt,
  // SIGTERM for the rest) on a thread that is not the caller's. Only one watch may
  // exist at a time.
  explicit StopSignals(std::function<void(int)> onStop);
  // Ends the watch. On Windows the console's close and the end of the session wait
  // for this (at most a few seconds): the system ends the process as soon as its
  // handler returns, so the program's stop must be done first.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int)> onStop_;
  std::atomic<bool> ending_{false};
  std::thread thread_;  // Linux: the signal watch; Windows: the window's
};

}  // namespace cuebolt::sys
