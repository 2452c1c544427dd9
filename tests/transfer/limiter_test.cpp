#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/limiter.h"
#include "background.h"

namespace cuebolt::transfer {
namespace {

using std::chrono::nanoseconds;

// Time that moves only when a test moves it. A sleep is recorded, not slept: the
// caller decides when the sleeper wakes.
struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::hours(1));
  std::vector<Duration> sleeps;
  std::vector<std::string>* log = nullptr;
  LimiterClock clock() {
    return {[this] {
              if (log) log->push_back("wait");
              return t;
            },
            [this](const Context& ctx, Duration d) {
              sleeps.push_back(d);
              return !ctx.done();
            }};
  }
  // The last sleep of a Wait that was just called, 0 when it did not sleep.
  Duration take() {
    if (sleeps.empty()) return Duration::zero();
    auto d = sleeps.back();
    sleeps.clear();
    return d;
  }
};

using test::kBg;

TEST(Limiter, NoLimitNeverWaits) {
  waitOn(nullptr, kBg, int64_t(1) << 40, LimiterUse::Hash);  // an absent limiter
  for (int64_t mbps : {0, -5}) {
    FakeClock fc;
    Limiter l(mbps, fc.clock());
    l.wait(kBg, int64_t(1) << 40, LimiterUse::Send);
    l.wait(kBg, int64_t(1) << 40, LimiterUse::Send);
    EXPECT_TRUE(fc.sleeps.empty()) << mbps;
    EXPECT_EQ(l.rate(), 0) << mbps;
  }
  Limiter l(300);
  EXPECT_EQ(l.rate(), 314572800.0);
}

TEST(Limiter, BucketStartsEmptyAndHoldsAQuarterSecondAfterIdle) {
  FakeClock fc;
  Limiter l(1, fc.clock());
  l.wait(kBg, 262144, LimiterUse::Send);  // right after construction: the bucket is empty
  EXPECT_EQ(fc.take(), nanoseconds(250000000));

  fc.t += std::chrono::seconds(1) + std::chrono::milliseconds(250);  // pay the debt, then idle 1 s
  l.wait(kBg, 262144, LimiterUse::Send);
  EXPECT_EQ(fc.take(), Duration::zero());  // a quarter second of rate passes at once
  l.wait(kBg, 262144, LimiterUse::Send);
  EXPECT_EQ(fc.take(), nanoseconds(250000000));

  // Two callers at the same instant on a fresh bucket wait one behind the other.
  l.setMBps(1);
  l.wait(kBg, 262144, LimiterUse::Send);
  EXPECT_EQ(fc.take(), nanoseconds(250000000));
  l.wait(kBg, 262144, LimiterUse::Send);
  EXPECT_EQ(fc.take(), nanoseconds(500000000));
}

TEST(Limiter, CancelledWaitKeepsItsDebt) {
  FakeClock fc;
  Limiter l(1, fc.clock());
  auto cancelled = kBg.child();
  cancelled.cancel();
  try {
    l.wait(cancelled, 1048576, LimiterUse::Send);
    FAIL() << "a cancelled wait must fail";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  fc.take();
  l.wait(kBg, 262144, LimiterUse::Send);
  EXPECT_EQ(fc.take(), nanoseconds(1250000000));  // behind the whole cancelled debit
}

TEST(Limiter, RealSleepEndsWithTheContext) {
  Limiter l(1);
  auto ctx = kBg.withTimeout(std::chrono::milliseconds(20));
  try {
    l.wait(ctx, int64_t(100) << 20, LimiterUse::Send);  // 100 s of debt
    FAIL() << "the wait must end with its context";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrDeadline));
  }
}

// Runs `transfers` byte streams against one limiter on virtual time: each stream
// asks for `chunk` bytes, sleeps what Wait demands, and asks again. Returns the bytes
// each stream had admitted by `until`. `at` runs once when virtual time reaches it.
struct Sim {
  FakeClock fc;
  Limiter l{0, fc.clock()};
  std::vector<Clock::time_point> ready;
  std::vector<int64_t> bytes;
  std::vector<LimiterUse> uses;    // of each stream; Send unless set
  std::vector<int64_t> chunks;     // of each stream; runFor's chunk unless set
  std::vector<bool> idle;          // a stream set idle asks for nothing

  explicit Sim(int transfers)
      : ready(transfers, fc.t), bytes(transfers, 0), uses(transfers, LimiterUse::Send), chunks(transfers, 0),
        idle(transfers, false) {}

  void runFor(Duration d, int64_t chunk = 0) {
    auto until = fc.t + d;
    for (;;) {
      size_t i = ready.size();
      for (size_t j = 0; j < ready.size(); ++j)
        if (!idle[j] && (i == ready.size() || ready[j] < ready[i])) i = j;
      if (i == ready.size() || ready[i] >= until) break;
      fc.t = ready[i];
      const int64_t n = chunks[i] ? chunks[i] : chunk;
      l.wait(kBg, n, uses[i]);
      ready[i] = fc.t + fc.take();
      if (ready[i] <= until) bytes[i] += n;
    }
    fc.t = until;
    for (auto& r : ready) r = std::max(r, fc.t);
  }
  int64_t total() const {
    int64_t s = 0;
    for (auto b : bytes) s += b;
    return s;
  }
  void reset() { std::fill(bytes.begin(), bytes.end(), 0); }
};

TEST(Limiter, HoldsTheConfiguredSpeedForOneAndForSeveralTransfers) {
  for (int n : {1, 3, 8}) {
    Sim s(n);
    s.l.setMBps(8);
    s.runFor(std::chrono::seconds(10), 262144);
    double rate = double(s.total()) / 10.0;
    EXPECT_NEAR(rate, 8.0 * 1048576, 0.02 * 8 * 1048576) << n << " transfers";
    for (auto b : s.bytes) EXPECT_NEAR(double(b), double(s.total()) / n, 0.1 * double(s.total()) / n) << n;
  }
}

TEST(Limiter, SpeedChangeTakesEffectOnRunningTransfers) {
  Sim s(3);
  s.l.setMBps(8);
  s.runFor(std::chrono::seconds(5), 262144);
  s.l.setMBps(2);  // while every stream is mid-transfer
  s.runFor(std::chrono::seconds(1), 262144);
  s.reset();
  s.runFor(std::chrono::seconds(20), 262144);
  EXPECT_NEAR(double(s.total()) / 20.0, 2.0 * 1048576, 0.03 * 2 * 1048576);
  s.l.setMBps(0);  // lifting the limit lets the next requests through at once
  s.l.wait(kBg, 1 << 30, LimiterUse::Send);
  EXPECT_EQ(s.fc.take(), Duration::zero());
}


// A send charges 32 KiB at a time and a hash 1 MiB: the limit is shared by bytes,
// so neither starves the other, a user alone takes the whole rate again, and the
// sum never passes the limit.
TEST(Limiter, UsersShareTheRateByBytesWhateverTheirSteps) {
  constexpr double kMiB = 1048576;
  Sim s(4);
  s.l.setMBps(10);
  s.uses = {LimiterUse::Send, LimiterUse::Send, LimiterUse::Hash, LimiterUse::Receive};
  s.chunks = {32768, 32768, 1048576, 262144};
  s.idle = {false, false, false, true};
  s.runFor(std::chrono::seconds(1));
  s.reset();
  s.runFor(std::chrono::seconds(20));
  double send = double(s.bytes[0] + s.bytes[1]) / 20, hash = double(s.bytes[2]) / 20;
  EXPECT_NEAR(send, 5 * kMiB, 0.05 * 5 * kMiB) << "two sends beside a hash";
  EXPECT_NEAR(hash, 5 * kMiB, 0.05 * 5 * kMiB);
  EXPECT_NEAR(double(s.bytes[0]), double(s.bytes[1]), 0.05 * double(s.bytes[0])) << "sends share their part";

  s.idle[3] = false;  // a download joins: three users, a third each
  s.runFor(std::chrono::seconds(1));
  s.reset();
  s.runFor(std::chrono::seconds(20));
  for (double b : {double(s.bytes[0] + s.bytes[1]), double(s.bytes[2]), double(s.bytes[3])})
    EXPECT_NEAR(b / 20, 10 * kMiB / 3, 0.05 * 10 * kMiB / 3);
  EXPECT_LE(double(s.total()) / 20, 10 * kMiB * 1.01);

  s.idle[2] = s.idle[3] = true;  // the hash and the download end: the sends take it all
  s.runFor(std::chrono::seconds(1));
  s.reset();
  s.runFor(std::chrono::seconds(20));
  EXPECT_NEAR(double(s.total()) / 20, 10 * kMiB, 0.02 * 10 * kMiB);
}

// A source of as many bytes as asked.
struct Endless final : Reader {
  size_t calls = 0;
  size_t read(char* p, size_t n) override {
    ++calls;
    std::fill(p, p + n, 'x');
    return n;
  }
};

TEST(Limiter, LimitedReaderMovesAtMost256KiBAndKeepsBytesOfAFailedWait) {
  FakeClock fc;
  Limiter l(1, fc.clock());
  Endless src;
  std::vector<char> buf(1 << 20);
  LimitedReader r(kBg, &src, &l);
  EXPECT_EQ(r.read(buf.data(), buf.size()), 262144u);
  EXPECT_EQ(fc.take(), nanoseconds(250000000));  // charged after the read
  EXPECT_EQ(r.read(buf.data(), 1000), 1000u);   // a smaller buffer is filled whole

  auto cancelled = kBg.child();
  cancelled.cancel();
  LimitedReader rc(cancelled, &src, &l);
  EXPECT_EQ(rc.read(buf.data(), buf.size()), 262144u);  // the bytes still arrive
  EXPECT_THROW(rc.read(buf.data(), buf.size()), Error);  // and the wait's error follows
  LimitedReader none(kBg, &src, nullptr);
  EXPECT_EQ(none.read(buf.data(), buf.size()), 262144u);
}

struct Recorder final : Writer {
  std::vector<std::string>* log;
  void write(const char*, size_t n) override { log->push_back("write " + std::to_string(n)); }
};

TEST(Limiter, LimitedWriterChargesEachChunkBeforeWritingIt) {
  std::vector<std::string> log;
  FakeClock fc;
  Limiter l(1, fc.clock());
  fc.log = &log;
  Recorder w;
  w.log = &log;
  LimitedWriter lw(kBg, &w, &l);
  std::vector<char> data(600000);
  lw.write(data.data(), data.size());
  EXPECT_EQ(lw.written, 600000u);
  EXPECT_EQ(log, (std::vector<std::string>{"wait", "write 262144", "wait", "write 262144", "wait", "write 75712"}));
  // Each chunk was charged in full: the debts stand behind one another.
  EXPECT_EQ(fc.sleeps, (std::vector<Duration>{nanoseconds(250000000), nanoseconds(500000000),
                                               nanoseconds(572204589)}));
}

}  // namespace
}  // namespace cuebolt::transfer
