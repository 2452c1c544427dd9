#pragma once
// The rate limiter of a node object: a token bucket that paces every byte stream of
// the node (files sent to peers, files received, hashing of source files, local
// copies, browser uploads), so the configured speed caps their sum.
//
// MEASURING: `rate` is bytes per second (0 = no limit); `tokens` are the bytes that may
// pass without waiting. A refill adds the elapsed time times the rate and caps the
// bucket at a quarter second of rate, so after an idle time at most 0.25 s of bytes
// pass at once.
// CONSTRAINING: wait debits its bytes at once, even into debt, and then sleeps off the
// debt that stands in front of it. Concurrent callers are served in the order they
// take the lock; nobody sleeps while holding it. A cancelled wait gives nothing back:
// the next caller still waits behind the debt it left.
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

class Limiter {
 public:
  // A limiter of mbps × 1,048,576 bytes per second (none for 0 or less), its bucket
  // empty.
  explicit Limiter(int64_t mbps, LimiterClock clock = {});

  // Changes the rate and empties the bucket. It governs the next wait; a caller
  // already sleeping finishes its sleep.
  void setMBps(int64_t n) CUEBOLT_EXCLUDES(mu_);

  // Admits n bytes, sleeping as long as the bucket demands. Throws only the context's
  // error, when ctx ends during the sleep (the bytes stay debited).
  void wait(const Context& ctx, int64_t n) CUEBOLT_EXCLUDES(mu_);

  // Bytes per second; 0 = no limit.
  double rate() const CUEBOLT_EXCLUDES(mu_);

 private:
  LimiterClock clock_;
  mutable Mutex mu_;
  double rate_ CUEBOLT_GUARDED_BY(mu_) = 0;
  double tokens_ CUEBOLT_GUARDED_BY(mu_) = 0;
  Clock::time_point last_ CUEBOLT_GUARDED_BY(mu_);
};

// Wait on a limiter that may be absent (absent: no pacing).
inline void waitOn(Limiter* l, const Context& ctx, int64_t n) {
  if (l) l->wait(ctx, n);
}

// A reader paced by a limiter. Each Read moves at most 256 KiB and is charged after
// it is read. When the charge fails (the context ended), the bytes already read are
// still returned, and the next Read throws the wait's error.
struct LimitedReader final : Reader {
  LimitedReader(Context ctx, Reader* r, Limiter* l) : ctx(std::move(ctx)), r(r), l(l) {}
  Context ctx;
  Reader* r;
  Limiter* l;  // may be absent
  size_t read(char* p, size_t n) override;

 private:
  std::exception_ptr pending_;
};

// A writer paced by a limiter: chunks of at most 256 KiB, each charged before it is
// written. On failure it throws; `written` then holds the bytes written by the call.
struct LimitedWriter final : Writer {
  LimitedWriter(Context ctx, Writer* w, Limiter* l) : ctx(std::move(ctx)), w(w), l(l) {}
  Context ctx;
  Writer* w;
  Limiter* l;  // may be absent
  size_t written = 0;
  void write(const char* p, size_t n) override;
};

// The most a paced read or write moves before it is charged.
inline constexpr size_t kPacedChunk = 262144;

}  // namespace cuebolt::transfer
