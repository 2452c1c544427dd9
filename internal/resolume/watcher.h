#pragma once
// The deck watcher keeps one websocket session open to Resolume, loads the
// composition Resolume sends when the session opens into the live deck, subscribes
// the parameters that tell whether each cell holds a clip, is on air and how the
// clip is named, and turns every reported value into a change of the deck.
//
// SESSIONS. A session subscribes by cell position first ("path" mode). Resolume
// versions that do not answer those get, 6 s after the first composition without a
// single state reply, the same subscriptions by parameter id ("id" mode).
// Subscriptions go out in batches of at most 40, 60 ms apart, so a large
// composition does not flood Resolume; a key is sent once per session.
//
// RETRIES. A failed session is retried after 2 s, doubling up to 64 s; a session
// that lasted over a minute starts the series again. Only the first failure of a
// series is logged. A Resolume that refuses the websocket upgrade (older than 7.8)
// is retried every 300 s. kick() ends the session or the wait at once.
//
// THREADS. run() reads and calls the hooks, one at a time, with no watcher lock
// held. Per session a subscriber thread writes the subscriptions and a one-shot
// timer decides the mode; the socket work runs on one io_context thread owned by
// run(). kick, follow and stats may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fields.h"
#include "base/locks.h"
#include "resolume/clock.h"
#include "resolume/deck.h"

namespace boost::asio {
class io_context;
}

namespace cuebolt::resolume {

using cuebolt::fromJSON;
using cuebolt::toOJson;

class Client;

// The realtime counters of the current session, shown in the manager's status.
struct WatchStats {
  bool live = false;
  std::string mode = "path";
  int subs = 0;       // subscription messages sent
  int replies = 0;    // applied replies other than updates
  int states = 0;     // applied replies about a connected parameter
  int updates = 0;    // applied "parameter_update" messages
  int errors = 0;     // messages that carried an error
  int compBytes = 0;  // size of the last composition message
  int64_t compMs = 0; // time the last composition load took
  int64_t since = 0;  // session start, Unix milliseconds
  std::string sample; // the first error, else the first reply, cut to 240 bytes
  static constexpr auto kFields = std::tuple{
      field("live", &WatchStats::live),
      field("mode", &WatchStats::mode),
      field("subs", &WatchStats::subs),
      field("replies", &WatchStats::replies),
      field("states", &WatchStats::states),
      field("updates", &WatchStats::updates),
      field("errors", &WatchStats::errors),
      field("compBytes", &WatchStats::compBytes),
      field("compMs", &WatchStats::compMs),
      field("since", &WatchStats::since),
      field("sample", &WatchStats::sample, IfEmpty::Omit),
  };
};

// text cut to n bytes with "…" appended when it was longer.
std::string clipText(const std::string& text, size_t n);

class Watcher {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Set by the builder before run starts; never changed afterwards.
  Client* c = nullptr;
  resolume::Deck* deck = nullptr;
  std::function<void()> onLoad;                   // after each composition load
  std::function<void(const Change&)> onChange;    // a cell filled, emptied or went on/off air
  LogFn log;                                      // the watcher's log lines
  std::function<bool()> enabled;                  // absent: always enabled
  WaitClock* time = &steadyClock();

  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The watcher's loop; returns when ctx ends.
  void run(const Context& ctx);
  // Ends the running session (a new one starts at once) or the wait before the next.
  void kick();
  // Subscribes these parameter ids in the running session, even if sent before.
  void follow(const std::vector<int64_t>& ids);
  WatchStats stats() const;

 private:
  struct Conn;
  struct SubQueue;
  struct Session;

  std::exception_ptr session(const Context& ctx, boost::asio::io_context& ioc);
  void handle(Session& s, const std::string& text);
  void subscriber(Session& s);
  void modeTimer(Session& s);
  void queue(Session& s, const std::vector<std::string>& keys);
  bool nap(const Context& ctx, Duration d);
  void count(const std::function<void(WatchStats&)>& fn);
  void logf(const std::string& line);

  Mutex mu_;
  std::condition_variable wakeCv_;
  std::shared_ptr<Conn> conn_ CUEBOLT_GUARDED_BY(mu_);
  bool wake_ CUEBOLT_GUARDED_BY(mu_) = false;  // a pending wake-up (a queue of one)
  std::shared_ptr<SubQueue> q_ CUEBOLT_GUARDED_BY(mu_);
  std::atomic<bool> unsupported_{false};

  mutable Mutex statMu_;
  WatchStats stats_ CUEBOLT_GUARDED_BY(statMu_);
};

}  // namespace cuebolt::resolume
