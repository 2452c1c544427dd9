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
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.", ""},
      {"1.2.3.1234", ""},
      {"1.2.3.4 ", ""},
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

TEST(Neighbors, ReadsTheTablesWindowsArpPrints) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<const char*> want;
  } cases[] = {
      {"two interfaces, with broadcast and multicast entries",
       "\r\n"
       "Interface: 192.168.1.23 --- 0xb\r\n"
       "  Internet Address      Physical Address      Type\r\n"
       "  192.168.1.1           a4-2b-b0-11-22-33     dynamic   \r\n"
       "  192.168.1.40          3c-7c-3f-aa-bb-cc     dynamic   \r\n"
       "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
       "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
       "  239.255.255.250       01-00-5e-7f-ff-fa     static    \r\n"
       "  255.255.255.255       ff-ff-ff-ff-ff-ff     static    \r\n"
       "\r\n"
       "Interface: 169.254.77.3 --- 0x11\r\n"
       "  Internet Address      Physical Address      Type\r\n"
       "  169.254.12.9          00-e0-4c-68-01-02     dynamic   \r\n"
       "  169.254.255.255       ff-ff-ff-ff-ff-ff     static    \r\n",
       // The interfaces' own addresses are in the text too, and count like any other.
       {"192.168.1.23", "192.168.1.1", "192.168.1.40", "169.254.77.3", "169.254.12.9"}},
      {"a localized header (Vietnamese Windows) changes nothing",
       "\r\nGiao diện: 10.0.0.5 --- 0x7\r\n"
       "  Địa chỉ Internet      Địa chỉ vật lý        Kiểu\r\n"
       "  10.0.0.1              00-11-22-33-44-55     động      \r\n"
       "  10.0.0.1              00-11-22-33-44-55     động      \r\n",
       {"10.0.0.5", "10.0.0.1"}},
      {"no entries", "No ARP Entries Found.\r\n", {}},
      {"a MAC written with dots is no address", "  10.1.2.3    00.11.22.33.44.55   dynamic\r\n", {"10.1.2.3"}},
  };
  for (const auto& c : cases) {
    std::vector<IPAddr> want;
    for (const char* w : c.want) want.push_back(ip(w));
    EXPECT_EQ(parseNeighbors(c.text), want) << c.what;
  }
}

}  // namespace
}  // namespace cuebolt::netx
