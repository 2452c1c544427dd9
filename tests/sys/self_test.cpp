#include "sys/self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cuebolt::sys {
namespace {

TEST(SelfTime, ReadsTheThreeHttpDateForms) {
  struct Case {
    const char* text;
    const char* format;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "%A, %d-%b-%y %H:%M:%S GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", "%a %b %e %H:%M:%S %Y", 784111777},
      {"Thu, 05 Mar 2026 09:07:00 GMT", "%a, %d %b %Y %H:%M:%S GMT", 1772701620},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", "%a, %d %b %Y %H:%M:%S GMT", std::nullopt},
      {"06 Nov 1994", "%a, %d %b %Y %H:%M:%S GMT", std::nullopt},
      {"", "%a, %d %b %Y %H:%M:%S GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUtcTime(c.text, c.format), c.want) << c.text;
}

TEST(SelfTime, UtcAndLocalAgree) {
  const std::time_t t = 1772701620;  // 2026-03-05 09:07:00 UTC
  std::tm u = utcTime(t);
  EXPECT_EQ(u.tm_year, 126);
  EXPECT_EQ(u.tm_mon, 2);
  EXPECT_EQ(u.tm_mday, 5);
  EXPECT_EQ(u.tm_hour, 9);
  EXPECT_EQ(u.tm_min, 7);
  EXPECT_EQ(u.tm_wday, 4);

  // The local calendar time read back as if it were UTC lies the zone's offset
  // ahead of the instant itself.
  for (std::time_t at : {t, t + 183 * 86400}) {
    std::tm l = localTime(at);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l);
    auto asUtc = parseUtcTime(buf, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(asUtc) << buf;
    EXPECT_EQ(*asUtc - at, utcOffsetSeconds(at)) << buf;
  }
}

TEST(SelfProcess, IdAndThreads) {
  EXPECT_GT(processId(), 0);
  const int before = threadCount();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Other tests' helpers may come and go beside it: at least the new one is counted.
  EXPECT_GE(threadCount(), before + 1);
  EXPECT_GE(static_cast<int>(threadTimes().size()), 2);
  stop = true;
  extra.join();
  EXPECT_GT(cpuTicksPerSecond(), 0);
  EXPECT_FALSE(processSummary().empty());
}

}  // namespace
}  // namespace cuebolt::sys
