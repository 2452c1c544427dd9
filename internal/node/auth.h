#pragma once
// Passwords and sign-in.
//
// A password is stored as "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>"
// (PBKDF2-HMAC-SHA256, 120000 iterations, 16-byte salt, 32-byte key). Sign-in is
// limited per client address: four free failures, then locks of 30 s doubling up
// to 900 s; a right password during a lock still waits.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"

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
  Duration wait(const std::string& addr, TimePoint now);
  // Counts a failure: (tries left, lock time).
  std::pair<int, Duration> fail(const std::string& addr, TimePoint now);
  void ok(const std::string& addr);
  size_t size();

 private:
  struct Rec {
    int fails = 0;
    TimePoint until{};
    TimePoint last{};
  };
  std::mutex mu_;
  std::map<std::string, Rec> recs_;
};

}  // namespace cuebolt::node
