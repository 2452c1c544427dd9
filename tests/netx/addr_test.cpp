#include <gtest/gtest.h>

#include "netx/addr.h"
#include "netx/neighbors.h"
#include "ip_text.h"

namespace cuebolt::netx {
namespace {

using test::ip;

class NamedInterfaces : public System {
 public:
  std::optional<std::vector<SysIface>> interfaces() override { return std::nullopt; }
  std::optional<Hints> adapterHints() override { return std::nullopt; }
  std::optional<int> interfaceIndex(const std::string& name) override {
    if (name == "eth0") return 3;
    if (name == "Ethernet 2") return 12;
    return std::nullopt;
  }
  std::optional<std::string> neighborTable(const Context&) override { return std::nullopt; }
};

TEST(Addr, TextFormsOfAddresses) {
  struct Case {
    const char* in;
    const char* want;  // "" = does not parse
  } cases[] = {
      {"192.168.1.2", "192.168.1.2"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // IPv4-mapped prints as IPv4
      {"FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero word stays
      {"::", "::"},
      {"::1", "::1"},
      {"::102:304", "::102:304"},
      {"fe80::1%eth0", ""},  // zones travel beside the address
      {"192.168.1", ""},
      {"192.168.01.2", ""},
      {"host.local", ""},
  };
  for (const auto& c : cases) {
    auto got = IPAddr::parse(c.in);
    EXPECT_EQ(got ? got->string() : "", c.want) << c.in;
  }
  EXPECT_EQ(ip("::ffff:10.0.0.1").to4(), ip("10.0.0.1"));
  EXPECT_TRUE(ip("fe80::1").isLinkLocal6());
  EXPECT_TRUE(ip("febf::1").isLinkLocal6());
  EXPECT_FALSE(ip("fec0::1").isLinkLocal6());
}

TEST(Addr, ZonesBecomeInterfaceIndexes) {
  NamedInterfaces sys;
  struct Case {
    const char* zone;
    const char* want;
  } cases[] = {
      {"", ""}, {"12", "12"}, {"999", "999"},  // a number stays even when no interface has it
      {"eth0", "3"}, {"Ethernet 2", "12"}, {"nosuch", "nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneIndex(sys, c.zone), c.want) << c.zone;
}

TEST(Addr, AddressKeysCarryTheZoneIndexOfIPv6Only) {
  NamedInterfaces sys;
  struct Case {
    const char* ip;
    const char* zone;
    const char* want;
  } cases[] = {
      {"192.168.1.2", "", "192.168.1.2"},
      {"192.168.1.2", "eth0", "192.168.1.2"},
      {"::ffff:192.168.1.2", "eth0", "192.168.1.2"},
      {"fe80::1", "eth0", "fe80::1%3"},  // by name or by index: one key
      {"fe80::1", "3", "fe80::1%3"},
      {"fe80::1", "", "fe80::1"},
      {"2001:db8::1", "nosuch", "2001:db8::1%nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(addrKey(sys, ip(c.ip), c.zone), c.want) << c.ip << "%" << c.zone;
}

TEST(Addr, URLHostsBracketIPv6AndEscapeTheZone) {
  struct Case {
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"192.168.1.2", 8080, "192.168.1.2:8080"},
      {"studio-pc", 40404, "studio-pc:40404"},
      {"fe80::1%12", 8080, "[fe80::1%2512]:8080"},
      {"fe80::1%a%b", 1, "[fe80::1%25a%b]:1"},  // only the first "%"
      {"2001:db8::1", 80, "[2001:db8::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.host, c.port), c.want) << c.host;
  EXPECT_TRUE(isIPv6("fe80::1%3"));
  EXPECT_FALSE(isIPv6("10.0.0.1"));
}

TEST(Neighbors, TakesHostAddressesOnceInOrder) {
  // /proc/net/arp as Linux writes it, with entries that are not hosts mixed in.
  const char* table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:01     *        enp3s0\n"
      "192.168.1.1      0x1         0x2         aa:bb:cc:dd:ee:02     *        enp3s0\n"
      "192.168.1.255    0x1         0x2         ff:ff:ff:ff:ff:ff     *        enp3s0\n"
      "10.0.0.0         0x1         0x2         aa:bb:cc:dd:ee:03     *        enp4s0\n"
      "0.1.2.3          0x1         0x2         aa:bb:cc:dd:ee:04     *        enp4s0\n"
      "224.0.0.251      0x1         0x2         01:00:5e:00:00:fb     *        enp3s0\n"
      "127.0.0.5        0x1         0x2         00:00:00:00:00:00     *        lo\n"
      "169.254.4.4      0x1         0x2         aa:bb:cc:dd:ee:05     *        enp5s0\n"
      "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:01     *        enp3s0\n"
      "300.1.1.1 223.255.255.254\n";
  std::vector<IPAddr> want = {ip("192.168.1.20"), ip("192.168.1.1"), ip("169.254.4.4"), ip("223.255.255.254")};
  EXPECT_EQ(parseNeighbors(table), want);
  EXPECT_TRUE(parseNeighbors("").empty());
}

}  // namespace
}  // namespace cuebolt::netx
