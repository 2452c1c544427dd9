/*
 * Checks the rules that turn raw interface records into the lists the program works with: the kind
 * of an adapter, its label and priority, the IPv4 and IPv6 listings, the lookup of a local address
 * and the sweep targets. The inputs are tables written out in each test, so no result depends on
 * the network of the machine running it. Hints parsed from an adapter listing go into both listing
 * functions, where they take the place of the label and kind a bare name would give. The hint
 * cache is handed its time as an argument, so its expiry is tested without waiting.
 */
#include <gtest/gtest.h>

#include "netx/ifaces.h"
#include "netx/kinds.h"
#include "netx/system.h"
#include "ip_text.h"

namespace cuebolt::netx {
namespace {

using test::ip;

// An unknown kind scores 0 yet shares its label with "other", which scores 20, so the label can't
// tell the two apart. Letter case matters here: "Wifi" gets 0, not the 10 of "wifi".
TEST(Kinds, PrioritiesAndLabels) {
  struct Case {
    const char* kind;
    int priority;
    const char* label;
  } cases[] = {
      {"thunderbolt", 50, "Thunderbolt"}, {"direct", 45, "Cáp trực tiếp"}, {"ethernet", 40, "LAN"},
      {"manual", 30, "IP tay"},           {"other", 20, "Mạng khác"},      {"wifi", 10, "Wi‑Fi"},
      {"", 0, "Mạng khác"},               {"Wifi", 0, "Mạng khác"},        {"lan", 0, "Mạng khác"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindPriority(c.kind), c.priority) << c.kind;
    EXPECT_EQ(kindLabel(c.kind), c.label) << c.kind;
  }
  // The Wi‑Fi label uses U+2011 NON-BREAKING HYPHEN, not "-".
  EXPECT_EQ(kindLabel("wifi"), "Wi\xE2\x80\x91" "Fi");
}

// Rows whose name and description point different ways fix which clue wins: "Ethernet 3" becomes
// thunderbolt and "Local Area Connection" becomes other, both through the description alone.
TEST(Kinds, AdapterNamesAndDescriptionsDecideTheKind) {
  struct Case {
    const char* name;
    const char* desc;
    const char* want;
  } cases[] = {
      {"Thunderbolt Bridge", "", "thunderbolt"},
      {"Ethernet 3", "Thunderbolt(TM) Networking", "thunderbolt"},
      {"WI-FI", "", "wifi"},                              // any letter case
      {"wlp2s0", "", "wifi"},                             // name begins with "wl"
      {"Mạng", "Intel(R) Wireless-AC 9560", "wifi"},
      {"Wi-Fi 2", "Microsoft Wi-Fi Direct Virtual Adapter", "wifi"},  // Wi-Fi is tried before virtual
      {"vEthernet (WSL)", "", "other"},
      {"VETHERNET (Default Switch)", "", "other"},
      {"tun0", "", "other"},
      {"tap-windows", "", "other"},
      {"utun3", "", "other"},
      {"Ethernet 2", "TAP-Windows Adapter V9", "ethernet"},  // "tap" counts only as a name prefix
      {"Local Area Connection", "Tailscale Tunnel", "other"},
      {"docker0", "", "other"},
      {"Ethernet", "Realtek PCIe GbE Family Controller", "ethernet"},
      {"enp3s0", "", "ethernet"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyName(c.name, c.desc), c.want) << c.name << " / " << c.desc;
}

// A line is split at the bar, and both ends are trimmed. Nine lines give five entries: the line
// without a bar, the one without a name and the blank one are dropped, and the two "Ethernet"
// lines share one key.
TEST(Kinds, TheAdapterListGivesLabelsAndKinds) {
  // As PowerShell writes it: a byte-order mark, CRLF line ends, names the user gave.
  const std::string text =
      "\xEF\xBB\xBF" "Ethernet|Intel(R) Ethernet Connection I219-V\r\n"
      "Wi-Fi|Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
      "  Cáp Thunderbolt|Thunderbolt(TM) Networking  \r\n"
      "vEthernet (WSL)|Hyper-V Virtual Ethernet Adapter\r\n"
      "Bluetooth Network Connection|\r\n"
      "no bar here\r\n"
      "|a description without a name\r\n"
      "Ethernet|Realtek USB GbE Family Controller #2\r\n"
      "\r\n";
  Hints want = {
      {"Ethernet", {"Ethernet (Realtek USB GbE Family Controller #2)", "ethernet"}},  // the later line wins
      {"Wi-Fi", {"Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz)", "wifi"}},
      {"Cáp Thunderbolt", {"Cáp Thunderbolt (Thunderbolt(TM) Networking)", "thunderbolt"}},
      {"vEthernet (WSL)", {"vEthernet (WSL) (Hyper-V Virtual Ethernet Adapter)", "other"}},
      {"Bluetooth Network Connection", {"Bluetooth Network Connection", "other"}},  // no description: the name
  };
  // The whole table is compared, so an entry made from one of the dropped lines would fail here
  // too.
  EXPECT_EQ(parseAdapterList(text), want);
  EXPECT_TRUE(parseAdapterList("").empty());
  // Pins the length of the command text; an edit that adds or drops a character has to change this
  // number as well.
  EXPECT_EQ(kAdapterListCommand.size(), 131u);
}

// Builds an interface that passes the listing filters, so a test can change one field and see what
// that field alone does. The loopback flag keeps its default, which the cases need to be false.
SysIface sysIface(const char* name, int index, std::vector<SysAddr> addrs, bool bcast = true) {
  SysIface s;
  s.name = name;
  s.index = index;
  s.up = true;
  s.broadcast = bcast;
  s.multicast = true;
  // The address list is optional. Assigning an empty vector still leaves it set, so the unreadable
  // case below has to reset it.
  s.addrs = std::move(addrs);
  return s;
}

SysAddr v4(const char* a, const char* mask) { return SysAddr{ip(a), ip(mask)}; }

TEST(Ifaces, ListingSortsByKindAndAppliesTheDirectRule) {
  const IPAddr m24 = ip("255.255.255.0"), m16 = ip("255.255.0.0");
  std::vector<SysIface> sys;
  SysIface lo = sysIface("lo", 1, {v4("127.0.0.1", "255.0.0.0")});
  // The flag, not the name or the address, marks the interface that the listing leaves out.
  lo.loopback = true;
  sys.push_back(lo);
  sys.push_back(sysIface("wlan0", 2, {v4("169.254.9.9", "255.255.0.0")}));  // Wi-Fi stays Wi-Fi
  // One interface gives a row for each IPv4 address; the IPv6 address between them gives none and
  // must not end the walk.
  sys.push_back(sysIface("enp1", 3,
                         {v4("192.168.1.10", "255.255.255.0"), SysAddr{ip("fe80::1"), ip("ffff:ffff:ffff:ffff::")},
                          v4("10.0.0.5", "255.255.255.0")}));
  sys.push_back(sysIface("enp2", 4, {v4("169.254.1.2", "255.255.0.0")}));  // wired link-local: direct
  sys.push_back(sysIface("tb0", 5, {v4("169.254.7.7", "255.255.0.0")}));   // thunderbolt by hint
  // Without the broadcast flag the row has no broadcast address, though the mask would give
  // 10.9.9.3.
  sys.push_back(sysIface("ptp0", 6, {v4("10.9.9.1", "255.255.255.252")}, /*bcast=*/false));
  SysIface down = sysIface("enp9", 7, {v4("10.1.1.1", "255.255.255.0")});
  down.up = false;
  sys.push_back(down);
  SysIface unreadable = sysIface("enp8", 8, {});
  // A list that could not be read drops this interface only; the ones after it are still listed.
  unreadable.addrs.reset();
  sys.push_back(unreadable);
  // An IPv4-mapped address with a 16-byte mask counts as IPv4.
  sys.push_back(sysIface("enp5", 9,
                         {SysAddr{ip("::ffff:172.16.0.2"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00")}}));

  // The hint gives both label and kind. It also outranks the direct rule: tb0 has a link-local
  // address like enp2 but stays thunderbolt.
  Hints hints = {{"tb0", Hint{"tb0 (thunderbolt-net)", "thunderbolt"}}};
  auto got = ifacesFrom(sys, hints);

  std::vector<Iface> want = {
      {"tb0", "tb0 (thunderbolt-net)", "thunderbolt", ip("169.254.7.7"), IPNet{ip("169.254.0.0"), m16},
       ip("169.254.255.255")},
      {"enp2", "enp2", "direct", ip("169.254.1.2"), IPNet{ip("169.254.0.0"), m16}, ip("169.254.255.255")},
      {"enp1", "enp1", "ethernet", ip("192.168.1.10"), IPNet{ip("192.168.1.0"), m24}, ip("192.168.1.255")},
      {"enp1", "enp1", "ethernet", ip("10.0.0.5"), IPNet{ip("10.0.0.0"), m24}, ip("10.0.0.255")},
      {"ptp0", "ptp0", "ethernet", ip("10.9.9.1"), IPNet{ip("10.9.9.0"), ip("255.255.255.252")}, std::nullopt},
      {"enp5", "enp5", "ethernet", ip("172.16.0.2"), IPNet{ip("172.16.0.0"), m24}, ip("172.16.0.255")},
      {"wlan0", "wlan0", "wifi", ip("169.254.9.9"), IPNet{ip("169.254.0.0"), m16}, ip("169.254.255.255")},
  };
  // Stops the test on a wrong count, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i << ": " << got[i].name << " " << got[i].ip.string();
    // Checks the stored form as well: enp5 went in as a 16-byte mapped address and has to come out
    // with 4 bytes.
    EXPECT_EQ(got[i].ip.size(), 4u);
  }
}

// Unlike the IPv4 listing, this one keeps the input order: en7 is thunderbolt and still comes
// last. Of the two link-local addresses on enp1 the first, fe80::a, is taken.
TEST(Ifaces, LinkLocal6ListsOneAddressPerUsableInterface) {
  const IPAddr m64 = ip("ffff:ffff:ffff:ffff::");
  std::vector<SysIface> sys;
  sys.push_back(sysIface("enp1", 3, {v4("10.0.0.5", "255.255.255.0"), SysAddr{ip("2001:db8::5"), m64},
                                     SysAddr{ip("fe80::a"), m64}, SysAddr{ip("fe80::b"), m64}}));
  SysIface noMulticast = sysIface("enp2", 4, {SysAddr{ip("fe80::2"), m64}});
  noMulticast.multicast = false;
  sys.push_back(noMulticast);
  sys.push_back(sysIface("docker0", 5, {SysAddr{ip("fe80::5"), m64}}));     // skipped by name
  sys.push_back(sysIface("veth-tmp1", 6, {SysAddr{ip("fe80::6"), m64}}));   // skipped by name
  sys.push_back(sysIface("tun0", 7, {SysAddr{ip("fe80::7"), m64}}));        // kind "other"
  sys.push_back(sysIface("enp3", 8, {SysAddr{ip("2001:db8::8"), m64}}));    // no link-local address
  sys.push_back(sysIface("wlan0", 9, {SysAddr{ip("fe80::9"), m64}}));
  sys.push_back(sysIface("en7", 10, {SysAddr{ip("fe80::10"), m64}}));       // hint says Thunderbolt
  sys.push_back(sysIface("enp4", 11, {SysAddr{ip("fe80::11"), m64}}));      // hint says "other"

  // A hint works both ways: it makes en7 thunderbolt, and it removes enp4, whose name alone would
  // read as wired.
  Hints hints = {{"en7", Hint{"en7 (Thunderbolt Bridge)", "thunderbolt"}}, {"enp4", Hint{"enp4", "other"}}};
  auto got = ll6From(sys, hints);
  std::vector<Iface6> want = {
      {"enp1", "enp1", "ethernet", 3, ip("fe80::a")},
      {"wlan0", "wlan0", "wifi", 9, ip("fe80::9")},
      {"en7", "en7 (Thunderbolt Bridge)", "thunderbolt", 10, ip("fe80::10")},
  };
  EXPECT_EQ(got, want);
}

// Counts adapter listings and fails on demand.
class FakeSystem : public System {
 public:
  std::optional<std::vector<SysIface>> interfaces() override { return std::vector<SysIface>{}; }
  std::optional<Hints> adapterHints() override {
    // Counted before the failure check, so a failed listing shows up in the count too.
    ++calls;
    if (fail) return std::nullopt;
    // The key carries the call number, so a test can tell which listing a table came from: the
    // second call yields "eth2".
    return Hints{{"eth" + std::to_string(calls), Hint{"x", "ethernet"}}};
  }
  std::optional<int> interfaceIndex(const std::string& name) override {
    // Uses find because operator[] would add a missing name with index 0 instead of reporting it
    // as absent.
    auto it = indexes.find(name);
    if (it == indexes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> neighborTable(const Context&) override { return std::nullopt; }

  int calls = 0;
  bool fail = false;
  std::map<std::string, int> indexes;
};

TEST(Ifaces, HintsAreCachedForAMinuteAndFailuresKeepTheOldTable) {
  FakeSystem sys;
  HintCache cache;
  auto t0 = Clock::time_point{} + std::chrono::hours(1);

  sys.fail = true;  // first listing fails: an empty table, and the attempt counts
  EXPECT_TRUE(cache.get(sys, false, t0)->empty());
  // Exactly 60 s after the attempt is still within the minute; the next listing happens at 61 s.
  EXPECT_TRUE(cache.get(sys, false, t0 + 60s)->empty());
  EXPECT_EQ(sys.calls, 1);

  sys.fail = false;
  auto h = cache.get(sys, false, t0 + 61s);  // more than 60 s: listed again
  EXPECT_EQ(sys.calls, 2);
  EXPECT_TRUE(h->count("eth2"));
  EXPECT_EQ(cache.get(sys, false, t0 + 100s), h);  // within 60 s of the last attempt
  EXPECT_EQ(sys.calls, 2);

  sys.fail = true;
  // Forcing skips the minute: only 40 s have passed since the attempt at 61 s, yet the system is
  // asked again.
  EXPECT_EQ(cache.get(sys, true, t0 + 101s), h);  // forced, failed: the old table stays
  EXPECT_EQ(sys.calls, 3);
  // Only 49 s after the failed attempt at 101 s. Counted from the last success at 61 s it would be
  // 89 s, and a fourth call would follow.
  EXPECT_EQ(cache.get(sys, false, t0 + 150s), h);  // the failed attempt restarted the minute
  EXPECT_EQ(sys.calls, 3);
}

TEST(Ifaces, LocalForPrefersPriorityThenTheEarlierEntry) {
  const IPAddr m16 = ip("255.255.0.0"), m24 = ip("255.255.255.0");
  std::vector<Iface> list = {
      {"wl", "wl", "wifi", ip("10.1.2.3"), IPNet{ip("10.1.0.0"), m16}, std::nullopt},
      {"a", "a", "ethernet", ip("10.1.2.4"), IPNet{ip("10.1.2.0"), m24}, std::nullopt},
      {"b", "b", "ethernet", ip("10.1.2.5"), IPNet{ip("10.1.2.0"), m24}, std::nullopt},
      {"v6", "v6", "thunderbolt", ip("fe80::1"), std::nullopt, std::nullopt},  // no subnet: never picked
  };
  struct Case {
    const char* addr;
    const char* want;  // "" = not found
  } cases[] = {
      {"10.1.2.99", "a"},          // a and b tie on priority: the earlier wins over wifi
      {"::ffff:10.1.2.99", "a"},   // IPv4-mapped form
      {"10.1.9.9", "wl"},          // only the Wi-Fi subnet holds it
      {"10.2.0.1", ""},
      {"fe80::1", ""},             // IPv6 is never found
  };
  for (const auto& c : cases) {
    auto got = localFor(list, ip(c.addr));
    EXPECT_EQ(got ? got->name : "", c.want) << c.addr;
  }
}

// The 4-byte and the mapped form give the same answer. IPv6 link-local addresses are not meant
// here, and an address without a value gives false.
TEST(Ifaces, LinkLocalIsOnly169254) {
  EXPECT_TRUE(isLinkLocal(ip("169.254.0.1")));
  EXPECT_TRUE(isLinkLocal(ip("::ffff:169.254.200.1")));
  EXPECT_FALSE(isLinkLocal(ip("169.255.0.1")));
  EXPECT_FALSE(isLinkLocal(ip("fe80::1")));
  EXPECT_FALSE(isLinkLocal(IPAddr{}));
}

TEST(Ifaces, SweepListCoversLocalSubnetsOnce) {
  auto entry = [](const char* a, const char* mask) {
    IPAddr addr = ip(a), m = ip(mask);
    return Iface{"x", "x", "ethernet", addr, IPNet{IPAddr::fromU32(addr.u32() & m.u32()), m}, std::nullopt};
  };
  std::vector<Iface> list = {
      entry("10.0.0.2", "255.255.255.252"),   // /30: 10.0.0.1 only (own .2 left out)
      entry("172.16.5.9", "255.255.0.0"),     // /16: only the own /24
      entry("172.16.5.10", "255.255.255.0"),  // same /24 again: nothing twice
      entry("10.9.0.1", "255.255.255.254"),   // /31: none
      entry("10.8.0.1", "255.255.255.255"),   // /32: none
      entry("169.254.3.3", "255.255.0.0"),    // link-local: skipped
      entry("10.7.0.1", "255.0.255.0"),       // not a prefix mask: skipped
  };
  list.push_back(Iface{"y", "y", "ethernet", ip("10.6.0.1"), std::nullopt, std::nullopt});  // no subnet
  auto got = sweepList(list);
  std::vector<IPAddr> want = {ip("10.0.0.1")};
  // The first /16 entry alone covers this /24, yet .10 from the next entry is missing as well: own
  // addresses of the whole list are left out, not just those of the entry being expanded. That
  // leaves 252 here, 253 with 10.0.0.1.
  for (int k = 1; k <= 254; ++k)
    if (k != 9 && k != 10) want.push_back(IPAddr::v4(172, 16, 5, static_cast<uint8_t>(k)));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cuebolt::netx
