// The running system's interface list, as far as every machine has it: a loopback.
#include <gtest/gtest.h>

#include "netx/system.h"

namespace cuebolt::netx {
namespace {

TEST(System, ListsTheLoopbackWithItsAddressMaskAndIndex) {
  auto list = systemNet().interfaces();
  ASSERT_TRUE(list.has_value());
  const SysIface* lo = nullptr;
  for (const auto& s : *list)
    if (s.loopback) lo = &s;
  ASSERT_NE(lo, nullptr);
  EXPECT_FALSE(lo->name.empty());
  EXPECT_TRUE(lo->up);
  ASSERT_TRUE(lo->addrs.has_value());
  bool found = false;
  for (const auto& a : *lo->addrs)
    if (a.ip == IPAddr::v4(127, 0, 0, 1)) {
      found = true;
      EXPECT_EQ(a.mask, IPAddr::v4(255, 0, 0, 0));
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(systemNet().interfaceIndex(lo->name), lo->index);
  EXPECT_EQ(systemNet().interfaceIndex("no such interface"), std::nullopt);
}

}  // namespace
}  // namespace cuebolt::netx
