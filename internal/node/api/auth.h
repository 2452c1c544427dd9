#pragma once
// Passwords and sign-in.
//
// A password is stored as "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>"
// (PBKDF2-HMAC-SHA256, 120000 iterations, 16-byte salt, 32-byte key). Sign-in is
// limited per client address: four free failures, then locks of 30 s doubling up
// to 900 s; a right password during a lock still waits. An attempt is counted as a
// failure before its password is checked (and forgotten when it proves right), so
// sign-ins running side by side meet the same limit as ones made one after another.
//
// A machine may take as many addresses of its network as it likes, and each starts
// with its own free tries. So failures are also counted for the whole node: once
// callers not on this machine have failed kNodeFailsPerMinute times within a
// minute, every one of them waits (429, with the seconds) until the oldest of those
// failures is a minute old, a right password included. Guessing then goes at most
// that fast however many addresses it comes from. The price: while such an attack
// goes on, a person at the sign-in page of another machine is turned away too,
// with the seconds to wait; browsers signed in already keep their sessions, and the
// operator on this machine is never held.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/locks.h"

namespace cuebolt::node {

struct Config;

inline constexpr int kPasswordIterations = 120000;

std::string hashPassword(const std::string& password);
bool checkPassword(const std::string& record, const std::string& password);

// The configuration as pages see it: password records and the session key
// emptied, plus hasGuestPass and hasAdminPass.
OJson publicConfig(const Config& c);

// The sign-in lock-out table, in memory only. Time is passed in so tests can wind
// it forward.
class LoginGuard {
 public:
  using TimePoint = Clock::time_point;
  static constexpr int kNodeFailsPerMinute = 20;
  // Remaining lock time (zero when none): the address's own, or for a caller not
  // `local` the node's when that is longer.
  Duration wait(const std::string& addr, TimePoint now, bool local = false) CUEBOLT_EXCLUDES(mu_);
  // Counts a failure: (tries left, lock time).
  std::pair<int, Duration> fail(const std::string& addr, TimePoint now) CUEBOLT_EXCLUDES(mu_);
  // Takes one attempt before its password is checked: refused (wait above zero,
  // nothing counted) while the address is locked, otherwise counted as a failure
  // at once, with the tries left and the lock that failure brings. A right password
  // then calls ok().
  // A caller not `local` is also refused while the node-wide count is full; its
  // failure joins that count (`nodeFull` when it filled it).
  struct Attempt {
    Duration wait{};
    int left = 0;
    Duration lock{};
    std::optional<TimePoint> counted;  // its place in the node-wide count
    bool nodeFull = false;
  };
  Attempt reserve(const std::string& addr, TimePoint now, bool local = false) CUEBOLT_EXCLUDES(mu_);
  // A right password: forgets the address, and gives back the attempt's place in
  // the node-wide count.
  void ok(const std::string& addr, const Attempt& attempt) CUEBOLT_EXCLUDES(mu_);
  void ok(const std::string& addr) CUEBOLT_EXCLUDES(mu_) { ok(addr, Attempt{}); }
  size_t size() CUEBOLT_EXCLUDES(mu_);

 private:
  struct Rec {
    int fails = 0;
    TimePoint until{};
    TimePoint last{};
  };
  std::pair<int, Duration> failLocked(const std::string& addr, TimePoint now) CUEBOLT_REQUIRES(mu_);
  // How long a caller not on this machine waits for the node-wide count (zero when
  // it has room); drops the failures older than a minute.
  Duration nodeWaitLocked(TimePoint now) CUEBOLT_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, Rec> recs_ CUEBOLT_GUARDED_BY(mu_);
  std::deque<TimePoint> nodeFails_ CUEBOLT_GUARDED_BY(mu_);  // the last minute's, oldest first
};

}  // namespace cuebolt::node
