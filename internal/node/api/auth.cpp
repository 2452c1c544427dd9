/*
 * Turns passwords into salted records and checks them, prepares the configuration for pages, and
 * slows down repeated sign-in failures. A sign-in goes through LoginGuard::reserve, then
 * checkPassword, then ok when the password was right. The guard keeps failures per address in
 * recs_ and recent ones for the whole node in nodeFails_, both under mu_. Its public methods take
 * that lock and the helpers ending in Locked expect it to be held.
 */
#include "node/api/auth.h"

#include <algorithm>
#include <tuple>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "node/common/config.h"

namespace cuebolt::node {

namespace {

// Decodes pairs of hex digits in either case: "4f" gives 4 * 16 + 15 = 79. Empty text succeeds
// with empty output. After a false, out may hold the bytes decoded before the bad digit.
bool unhex(const std::string& s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = v(s[i]), l = v(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
  }
  return true;
}

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations, size_t len) {
  return crypto::pbkdf2Sha256(password, salt, iterations, len);
}

}  // namespace

std::string hashPassword(const std::string& password) {
  // A fresh salt each time gives the same password a different record on every call.
  std::string s = crypto::randomBytes(16);
  std::string key = pbkdf2(password, s, kPasswordIterations, 32);
  return "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + hexEncode(s.data(), s.size()) + "$" +
         hexEncode(key.data(), key.size());
}

bool checkPassword(const std::string& record, const std::string& password) {
  auto f = split(record, '$');
  if (f.size() != 4 || f[0] != "pbkdf2-sha256") return false;
  auto iter = parseInt(f[1]);
  // The upper bound limits the work a record can ask for and keeps the cast to int below lossless.
  if (!iter || *iter < 1000 || *iter > 10000000 || f[1][0] == '+' || f[1][0] == '-') return false;
  std::string salt, want;
  if (!unhex(f[2], salt) || !unhex(f[3], want) || want.empty()) return false;
  try {
    // The key is derived at the stored key's length, which is why an empty stored key is refused
    // above.
    std::string got = pbkdf2(password, salt, static_cast<int>(*iter), want.size());
    return crypto::sameBytes(got, want);
  } catch (...) {
    return false;
  }
}

OJson publicConfig(const Config& in) {
  Config c = in;
  // Both flags must be read before the records are cleared.
  bool hasGuest = !c.guestPass.empty(), hasAdmin = !c.adminPass.empty();
  c.guestPass.clear();
  c.adminPass.clear();
  c.sessionKey.clear();
  OJson j = toOJson(c);
  // The stored form leaves some keys out when empty; pages see every key.
  j["guestPass"] = "";
  j["adminPass"] = "";
  j["sessionKey"] = "";
  j["hasGuestPass"] = hasGuest;
  j["hasAdminPass"] = hasAdmin;
  return j;
}

Duration LoginGuard::wait(const std::string& addr, TimePoint now, bool local) {
  MutexLock g(mu_);
  Duration node = local ? Duration::zero() : nodeWaitLocked(now);
  auto it = recs_.find(addr);
  if (it == recs_.end() || it->second.until <= now) return node;
  return std::max(node, Duration(it->second.until - now));
}

Duration LoginGuard::nodeWaitLocked(TimePoint now) {
  while (!nodeFails_.empty() && now - nodeFails_.front() >= 1min) nodeFails_.pop_front();
  if (nodeFails_.size() < static_cast<size_t>(kNodeFailsPerMinute)) return Duration::zero();
  // With 20 failures held, the oldest 35 s old, the wait is 25 s. The pruning above keeps this
  // result above zero.
  return nodeFails_.front() + 1min - now;
}

std::pair<int, Duration> LoginGuard::fail(const std::string& addr, TimePoint now) {
  MutexLock g(mu_);
  return failLocked(addr, now);
}

LoginGuard::Attempt LoginGuard::reserve(const std::string& addr, TimePoint now, bool local) {
  MutexLock g(mu_);
  Attempt a;
  if (auto it = recs_.find(addr); it != recs_.end() && it->second.until > now) a.wait = it->second.until - now;
  if (!local) a.wait = std::max(a.wait, nodeWaitLocked(now));
  // A refused attempt returns before failLocked, so retrying during a lock does not lengthen it.
  if (a.wait > Duration::zero()) return a;
  std::tie(a.left, a.lock) = failLocked(addr, now);
  if (!local) {
    nodeFails_.push_back(now);
    a.counted = now;
    // Room was confirmed above under the same lock, so equality marks exactly the attempt that
    // takes the last place.
    a.nodeFull = nodeFails_.size() == static_cast<size_t>(kNodeFailsPerMinute);
  }
  return a;
}

std::pair<int, Duration> LoginGuard::failLocked(const std::string& addr, TimePoint now) {
  if (recs_.size() > 4096) std::erase_if(recs_, [&](auto& kv) { return now - kv.second.last > 1h; });
  auto it = recs_.find(addr);
  // An hour without a failure starts the count again. Locks last at most 900 s from the last
  // failure, so this cannot cut one short.
  if (it == recs_.end() || now - it->second.last > 1h) it = recs_.insert_or_assign(addr, Rec{}).first;
  Rec& r = it->second;
  r.fails++;
  r.last = now;
  if (r.fails < 5) return {5 - r.fails, Duration::zero()};
  // The fifth failure gives 30 s, the sixth 60 s, the ninth 480 s; the tenth would give 960 s and
  // is held to 900 s. The min keeps the shift small however many failures follow.
  Duration lock = 30s * (1 << std::min(r.fails - 5, 5));
  if (lock > 900s) lock = 900s;
  r.until = now + lock;
  return {0, lock};
}

void LoginGuard::ok(const std::string& addr, const Attempt& attempt) {
  MutexLock g(mu_);
  recs_.erase(addr);
  if (!attempt.counted) return;
  // The place is found by its time. Equal times are interchangeable, and one already dropped as
  // too old is simply not found.
  if (auto it = std::find(nodeFails_.begin(), nodeFails_.end(), *attempt.counted); it != nodeFails_.end())
    nodeFails_.erase(it);
}

size_t LoginGuard::size() {
  MutexLock g(mu_);
  return recs_.size();
}

}  // namespace cuebolt::node
