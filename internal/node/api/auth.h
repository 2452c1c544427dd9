#pragma once
// Passwords and sign-in.
//
// A password is stored as "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>"
// (PBKDF2-HMAC-SHA256, 120000 iterations, 16-byte salt, 32-byte key). Sign-in is
// limited per client address: four free failures, then locks of 30 s doubling up
// to 900 s; a right password during a lock still waits. An attempt is counted as a
// failure before its password is checked (and forgotten when it proves right), so
// sign-ins running side by side meet the same limit as ones made one after another.
#include <chrono>
#include <map>
#include <mutex>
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
  // Remaining lock time (zero when none).
  Duration wait(const std::string& addr, TimePoint now) CUEBOLT_EXCLUDES(mu_);
  // Counts a failure: (tries left, lock time).
  std::pair<int, Duration> fail(const std::string& addr, TimePoint now) CUEBOLT_EXCLUDES(mu_);
  // Takes one attempt before its password is checked: refused (wait above zero,
  // nothing counted) while the address is locked, otherwise counted as a failure
  // at once, with the tries left and the lock that failure brings. A right password
  // then calls ok().
  struct Attempt {
    Duration wait{};
    int left = 0;
    Duration lock{};
  };
  Attempt reserve(const std::string& addr, TimePoint now) CUEBOLT_EXCLUDES(mu_);
  void ok(const std::string& addr) CUEBOLT_EXCLUDES(mu_);
  size_t size() CUEBOLT_EXCLUDES(mu_);

 private:
  struct Rec {
    int fails = 0;
    TimePoint until{};
    TimePoint last{};
  };
  std::pair<int, Duration> failLocked(const std::string& addr, TimePoint now) CUEBOLT_REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, Rec> recs_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace cuebolt::node
