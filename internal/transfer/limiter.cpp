#include "transfer/limiter.h"

#include "base/locks.h"

#include <algorithm>
#include <cmath>

namespace cuebolt::transfer {

Limiter::Limiter(int64_t mbps, LimiterClock clock) : clock_(std::move(clock)) {
  if (!clock_.now) clock_.now = [] { return Clock::now(); };
  if (!clock_.sleep) clock_.sleep = [](const Context& ctx, Duration d) { return ctx.sleep(d); };
  last_ = clock_.now();
  setMBps(mbps);
}

void Limiter::setMBps(int64_t n) {
  auto now = clock_.now();
  MutexLock g(mu_);
  rate_ = n > 0 ? static_cast<double>(n) * 1048576.0 : 0;
  tokens_ = 0;
  last_ = now;
}

double Limiter::rate() const {
  MutexLock g(mu_);
  return rate_;
}

void Limiter::wait(const Context& ctx, int64_t n) {
  std::chrono::nanoseconds delay{0};
  {
    MutexLock g(mu_);
    if (rate_ <= 0) return;
    auto now = clock_.now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    double elapsed = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    tokens_ += elapsed * rate_;
    last_ = now;
    tokens_ = std::min(tokens_, 0.25 * rate_);
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) delay = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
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
      waitOn(l, ctx, static_cast<int64_t>(k));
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
    waitOn(l, ctx, static_cast<int64_t>(chunk));
    w->write(p + written, chunk);
    written += chunk;
  }
}

}  // namespace cuebolt::transfer
