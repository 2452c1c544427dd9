/*
 * Checks how the Linux system layer reads adapter facts, the neighbour table and live interfaces.
 * The first two tests pass in paths to a device tree and an ARP file built in a temporary
 * directory, so they need no real hardware. The fixture's builders return the interface's
 * directory, where a test can add marker files, and this has to happen before the hints are read.
 * The last test uses the real kernel from inside a network namespace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/ids.h"
#include "netx/addr.h"
#include "netx/ifaces.h"
#include "netx/system.h"
#include "support/netns.h"

namespace cuebolt::netx {
namespace {

namespace fs = std::filesystem;

// A device tree laid out as sysfs lays it out: class/net/<name> links to the
// device's directory; physical devices link to their driver; software devices live
// under devices/virtual/net.
class SysfsFixture {
 public:
  // The fresh id keeps test runs from sharing a tree. class/net is made at once, so even a fixture
  // without adapters has a readable tree.
  SysfsFixture() : root_(fs::temp_directory_path() / ("cbt-sysfs-" + newId())) {
    fs::create_directories(root_ / "class" / "net");
  }
  // remove_all deletes symlinks themselves without following them, so the links between the
  // directories do no harm.
  ~SysfsFixture() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  fs::path physical(const std::string& name, const std::string& driver) {
    fs::path dev = root_ / "devices" / "pci0000:00" / ("dev-" + name);
    fs::path net = dev / "net" / name;
    fs::create_directories(net);
    fs::create_directories(root_ / "bus" / "drivers" / driver);
    fs::create_directory_symlink(root_ / "bus" / "drivers" / driver, dev / "driver");
    // This link leads from the interface back to its device, so device/driver under the interface
    // reaches the driver directory, whose name ends up in the label.
    fs::create_directory_symlink(dev, net / "device");
    link(name, net);
    write(net / "type", "1\n");
    return net;
  }
  // No device link is made, so there is no driver to name: the expected label is the bare name or
  // a tunnel note.
  fs::path software(const std::string& name, int type) {
    fs::path net = root_ / "devices" / "virtual" / "net" / name;
    fs::create_directories(net);
    write(net / "type", std::to_string(type) + "\n");
    link(name, net);
    return net;
  }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before anything reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

 private:
  void link(const std::string& name, const fs::path& net) {
    // The link target is relative to class/net, for example ../../devices/virtual/net/wg0.
    fs::create_directory_symlink(fs::relative(net, root_ / "class" / "net"), root_ / "class" / "net" / name);
  }
  fs::path root_;
};

TEST(LinuxSystem, AdapterFactsComeFromTheDeviceTree) {
  SysfsFixture sysfs;
  sysfs.physical("enp3s0", "e1000e");
  // The phy80211 entry marks a wireless device; without it this one would be built just like
  // enp3s0.
  fs::create_directories(sysfs.physical("wlp2s0", "iwlwifi") / "phy80211");
  sysfs.physical("enp9s0", "thunderbolt-net");  // the driver, not the name, says Thunderbolt
  sysfs.software("cbveth0", 1);                 // bridges, veth, VLANs carry LAN traffic
  sysfs.software("docker0", 1);
  sysfs.software("wg0", 65534);                 // WireGuard and tun: no link layer
  // mytap has the same type as cbveth0; the tun_flags file alone makes it a tunnel.
  SysfsFixture::write(sysfs.software("mytap", 1) / "tun_flags", "0x1002\n");
  sysfs.software("gre1", 778);

  auto hints = newLinuxSystem(sysfs.root(), sysfs.root() / "arp")->adapterHints();
  ASSERT_TRUE(hints);
  Hints want = {
      {"enp3s0", {"enp3s0 (e1000e)", "ethernet"}},
      {"wlp2s0", {"wlp2s0 (iwlwifi Wireless LAN)", "wifi"}},
      {"enp9s0", {"enp9s0 (thunderbolt-net)", "thunderbolt"}},
      {"cbveth0", {"cbveth0", "ethernet"}},
      {"docker0", {"docker0", "other"}},
      {"wg0", {"wg0 (virtual tunnel)", "other"}},
      {"mytap", {"mytap (virtual tunnel)", "other"}},
      {"gre1", {"gre1 (virtual tunnel)", "other"}},
  };
  EXPECT_EQ(*hints, want);

  // A missing tree gives no value rather than an empty table, so a caller can tell failure from a
  // machine without adapters.
  EXPECT_FALSE(newLinuxSystem(sysfs.root() / "missing", "")->adapterHints());
}

TEST(LinuxSystem, NeighbourTableIsReadAsItIs) {
  SysfsFixture sysfs;
  std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.20     0x1         0x2         aa:bb:cc:dd:ee:01     *        enp3s0\n";
  SysfsFixture::write(sysfs.root() / "arp", arp);
  auto ctx = Context::background();
  EXPECT_EQ(newLinuxSystem(sysfs.root(), sysfs.root() / "arp")->neighborTable(ctx), arp);
  EXPECT_FALSE(newLinuxSystem(sysfs.root(), sysfs.root() / "nope")->neighborTable(ctx));
}

// The running system, inside a namespace whose only link is a lab interface.
TEST(LinuxSystem, ListsTheInterfacesOfItsNetworkNamespace) {
  CUEBOLT_REQUIRE_NETNS();
  testsupport::NetnsLab lab({.members = 1});
  // The calls read the namespace they run in, so they have to be made inside this callback.
  lab.run(0, [&] {
    const std::string name = lab.ifname(0);
    auto v4 = listIfaces(false);
    std::vector<Iface> want = {Iface{name, name, "ethernet", *IPAddr::parse(lab.ipv4(0)),
                                     IPNet{*IPAddr::parse("198.18.0.0"), *IPAddr::parse("255.255.255.0")},
                                     *IPAddr::parse(lab.broadcast())}};
    EXPECT_EQ(v4, want);
    auto v6 = listLL6(false);
    std::vector<Iface6> want6 = {Iface6{name, name, "ethernet", lab.ifindex(0), *IPAddr::parse(lab.linkLocal6(0))}};
    EXPECT_EQ(v6, want6);
    EXPECT_EQ(zoneIndex(name), std::to_string(lab.ifindex(0)));
    // The key carries the interface's number, not its name: with index 2 it is "fe80::1%2". The
    // same link-local address can exist on several links, and the number tells them apart.
    EXPECT_EQ(addrKey(*IPAddr::parse("fe80::1"), name), "fe80::1%" + std::to_string(lab.ifindex(0)));
  });
}

}  // namespace
}  // namespace cuebolt::netx
