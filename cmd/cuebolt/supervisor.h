#pragma once
// The supervisor keeps exactly one worker process alive. It holds a guard port on
// 127.0.0.1 for its whole life (a second supervisor of the same base port ends at
// once), starts the worker with its output in logs/worker-stderr.log, answers each
// worker exit by its code, and kills a worker that stops answering its health pings.
//
//   code 0 with worker.stopped  stopped on purpose: the supervisor ends too
//   code 0 without the marker   counted as 98: restart after a pause
//   code 3                      restart requested: restart at once
//   code 4                      another node program runs: the supervisor ends
//   code 5                      another worker holds the folder: restart after a
//                               pause, as that may be a worker still stopping;
//                               the supervisor ends when it lasts (heldTries runs)
//   anything else               restart after 1, 2, 4, 8, 16, 16 … s (1 s again
//                               after a run of more than a minute)
//
// One thread decides; the worker's end and the signals reach it through one queue.
#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "sys/process.h"

namespace cuebolt::app {

struct SupervisorOptions {
  std::string dir;                         // the configuration folder
  std::vector<std::string> workerCommand;  // the program, "--worker", the passed arguments
  int guardPort = 0;                       // the base port minus one
  // Whether a node program answers on the port within the time-out.
  std::function<bool(int port, Duration timeout)> ping;

  // The program's timings; tests shorten them.
  Duration startRetry = std::chrono::seconds(5);  // after a worker that cannot start
  Duration longRun = std::chrono::seconds(60);    // a longer run resets the pauses
  Duration pingEvery = std::chrono::seconds(10);
  Duration pingGrace = std::chrono::seconds(30);  // no pings this soon after a start
  Duration pingTimeout = std::chrono::seconds(8);
  int pingMisses = 9;                             // missed in a row: killed
  Duration stopWait = std::chrono::seconds(5);    // for a worker asked to stop
  int heldTries = 5;                              // code 5 in a row: the supervisor ends
  // When set, replaces the pause between runs: gets its length, returns false to
  // end the supervisor as a signal during the pause would.
  std::function<bool(Duration)> pause;
};

// The pause after a failed run of length `ran` when the pause so far is `p`, and
// the pause to use after the next failed run.
struct Backoff {
  Duration pause;
  Duration next;
};
Backoff nextPause(Duration p, Duration ran, Duration longRun);

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions o) : o_(std::move(o)) {}

  // Runs until a signal, a clean worker stop or code 4; always returns 0.
  int run();

  // An interrupt or termination signal, from any thread.
  void signal(int sig);

 private:
  struct Event {
    bool exited = false;  // else a signal
    sys::ExitStatus status;
  };
  struct Watch {
    int code;
    bool bySignal;
  };
  Watch watchWorker(sys::Child& worker);
  sys::ExitStatus waitExited();
  // Waits d; false when a signal came first.
  bool waitUnlessSignal(Duration d);
  void log(const std::string& message);

  SupervisorOptions o_;
  Chan<Event> events_{16};
};

}  // namespace cuebolt::app
