#include "transfer/limiter.h"

#include "base/locks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace cuebolt::transfer {

namespace {

// A user's bytes may pass this far ahead of its part of the rate after an idle
// time (seconds); a user whose bytes were paid within it still counts as busy.
constexpr double kBurst = 0.25;

}  // namespace

Limiter::Limiter(int64_t mbps, LimiterClock clock) : clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return Clock::now(); };
  if (!clock_.sleep) clock_.sleep = [](const Context& ctx, Duration d) { return ctx.sleep(d); };
  origin_ = clock_.now();
  {
    MutexLock g(mu_);
    busyUntil_.fill(-std::numeric_limits<double>::infinity());
  }
  setMBps(mbps);
}

double Limiter::secondsAt(Clock::time_point t) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

void Limiter::setMBps(int64_t n) {
  const double now = secondsAt(clock_.now());
  MutexLock g(mu_);
  rate_ = n > 0 ? static_cast<double>(n) * 1048576.0 : 0;
  paid_.fill(now);
  // Debts are forgiven, so a user stays busy no longer than a quarter second more.
  for (auto& b : busyUntil_) b = std::min(b, now + kBurst);
}

double Limiter::rate() const {
  MutexLock g(mu_);
  return rate_;
}

void Limiter::wait(const Context& ctx, int64_t n, LimiterUse use) {
  std::chrono::nanoseconds delay{0};
  {
    MutexLock g(mu_);
    if (rate_ <= 0) return;
    const double now = secondsAt(clock_.now());
    const auto me = static_cast<size_t>(use);
    int busy = 1;
    for (size_t u = 0; u < kLimiterUses; ++u)
      if (u != me && busyUntil_[u] > now) ++busy;
    const double part = rate_ / busy;
    double& paid = paid_[me];
    paid = std::max(paid, now - kBurst) + static_cast<double>(n) / part;
    busyUntil_[me] = paid + kBurst;
    if (paid > now) delay = std::chrono::nanoseconds(static_cast<int64_t>((paid - now) * 1e9));
  }
  if (delay > Duration::zero() && !clock_.sleep(ctx, delay)) throw ctx.err();
}

size_t LimitedReader::read(char* p, size_t n) {
  if (pending_) {
    auto e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
  }
  size_t k = r->read(p, std::min(n, kPacedChunk));
  if (k > 0) {
    try {
      waitOn(l, ctx, static_cast<int64_t>(k), use);
    } catch (...) {
      pending_ = std::current_exception();
    }
  }
  return k;
}

void LimitedWriter::write(const char* p, size_t n) {
  written = 0;
  while (written < n) {
    size_t chunk = std::min(n - written, kPacedChunk);
    waitOn(l, ctx, static_cast<int64_t>(chunk), use);
    w->write(p + written, chunk);
    written += chunk;
  }
}

}  // namespace cuebolt::transfer
