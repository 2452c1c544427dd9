#pragma once
// The rate limiter of a node object: a token bucket that paces every byte stream of
// the node (files sent to peers, files received, hashing of source files, local
// copies, browser uploads), so the configured speed caps their sum.
//
// SHARING: the bytes are moved by a few users (sending, receiving, hashing) that
// charge in very different steps: a send waits for 32 KiB at a time, a hash for
// 1 MiB. One queue in arrival order would give each user one step per turn, so a
// hash running beside a send took ~97 % of the rate. Instead the rate is shared by
// bytes: every user that is busy (its bytes paid within the last quarter second, or
// not yet paid) gets an equal part, whatever its step, and a user alone gets all.
// Streams of one user (eight blob sends, two downloads) share that user's part in
// arrival order.
// MEASURING: `rate` is bytes per second (0 = no limit). Each user keeps the instant
// by which the bytes admitted to it are paid at its part of the rate; that instant
// never lags now by more than a quarter second, so after an idle time at most 0.25 s
// of a user's part passes at once.
// CONSTRAINING: wait debits its bytes at once, even into debt, moving the user's
// instant on by the bytes over its part of the rate, and sleeps until that instant;
// nobody sleeps while holding the lock. A cancelled wait gives nothing back: the
// user's next caller still waits behind the debt it left. Parts are taken when a
// charge is made, so while users come and go the sum may pass the rate by at most
// one step of each.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/locks.h"
#include "transfer/io.h"

namespace cuebolt::transfer {

// The limiter's view of time; tests give it a clock of their own.
struct LimiterClock {
  std::function<Clock::time_point()> now;
  // Sleeps for d; false when ctx ended first.
  std::function<bool(const Context&, Duration)> sleep;
};

// Who moves the bytes that a wait admits.
enum class LimiterUse : uint8_t {
  Send,     // file bytes served to peers and pages
  Receive,  // downloads, local copies and browser uploads
  Hash,     // whole-file hashes of sources and received files
};
inline constexpr size_t kLimiterUses = 3;

class Limiter {
 public:
  // A limiter of mbps × 1,048,576 bytes per second (none for 0 or less), its bucket
  // empty.
  explicit Limiter(int64_t mbps, LimiterClock clock = {});

  // Changes the rate and empties the bucket of every user. It governs the next wait;
  // a caller already sleeping finishes its sleep.
  void setMBps(int64_t n) CUEBOLT_EXCLUDES(mu_);

  // Admits n bytes of a user, sleeping as long as its part of the rate demands.
  // Throws only the context's error, when ctx ends during the sleep (the bytes stay
  // debited).
  void wait(const Context& ctx, int64_t n, LimiterUse use) CUEBOLT_EXCLUDES(mu_);

  // Bytes per second; 0 = no limit.
  double rate() const CUEBOLT_EXCLUDES(mu_);

 private:
  LimiterClock clock_;
  mutable Mutex mu_;
  double rate_ CUEBOLT_GUARDED_BY(mu_) = 0;
  // Instants are seconds since `origin_`, kept as floats so that many small charges
  // add up without a rounding per charge.
  Clock::time_point origin_;
  // Per user: the instant by which its admitted bytes are paid, and the instant
  // until which it counts as busy (a quarter second past its last payment).
  std::array<double, kLimiterUses> paid_ CUEBOLT_GUARDED_BY(mu_){};
  std::array<double, kLimiterUses> busyUntil_ CUEBOLT_GUARDED_BY(mu_){};
  double secondsAt(Clock::time_point t) const;
};

// Wait on a limiter that may be absent (absent: no pacing).
inline void waitOn(Limiter* l, const Context& ctx, int64_t n, LimiterUse use) {
  if (l) l->wait(ctx, n, use);
}

// A reader paced by a limiter. Each Read moves at most 256 KiB and is charged after
// it is read. When the charge fails (the context ended), the bytes already read are
// still returned, and the next Read throws the wait's error.
struct LimitedReader final : Reader {
  LimitedReader(Context ctx, Reader* r, Limiter* l, LimiterUse use = LimiterUse::Receive)
      : ctx(std::move(ctx)), r(r), l(l), use(use) {}
  Context ctx;
  Reader* r;
  Limiter* l;  // may be absent
  LimiterUse use;
  size_t read(char* p, size_t n) override;

 private:
  std::exception_ptr pending_;
};

// A writer paced by a limiter: chunks of at most 256 KiB, each charged before it is
// written. On failure it throws; `written` then holds the bytes written by the call.
struct LimitedWriter final : Writer {
  LimitedWriter(Context ctx, Writer* w, Limiter* l, LimiterUse use = LimiterUse::Receive)
      : ctx(std::move(ctx)), w(w), l(l), use(use) {}
  Context ctx;
  Writer* w;
  Limiter* l;  // may be absent
  LimiterUse use;
  size_t written = 0;
  void write(const char* p, size_t n) override;
};

// The most a paced read or write moves before it is charged.
inline constexpr size_t kPacedChunk = 262144;

}  // namespace cuebolt::transfer
