// The running system on Linux: interfaces from getifaddrs (in the calling thread's
// network namespace), adapter facts from sysfs, neighbours from /proc/net/arp.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "netx/system.h"

namespace cuebolt::netx {

namespace fs = std::filesystem;

namespace {

constexpr int kArphrdEther = 1;
constexpr int kArphrdLoopback = 772;

IPAddr fromSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IPAddr::fromBytes(in6->sin6_addr.s6_addr, 16);
  }
  return {};
}

std::optional<std::string> readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The description the adapter list gives for one device, in the words classifyName
// understands: the driver of a physical device ("thunderbolt-net", "e1000e"), a
// wireless device marked as such, and software tunnels (tun/tap, WireGuard, GRE,
// PPP: devices under devices/virtual that are not Ethernet-like) as virtual.
// Ethernet-like software devices (bridges, veth, bonds, VLANs) carry LAN traffic
// and get no description, so their names decide.
std::string describe(const fs::path& sysRoot, const fs::path& dev) {
  std::error_code ec;
  std::string driver;
  fs::path drv = fs::read_symlink(dev / "device" / "driver", ec);
  if (!ec) driver = drv.filename().string();
  bool wireless = fs::exists(dev / "wireless", ec) || fs::exists(dev / "phy80211", ec);
  if (wireless) return driver.empty() ? "Wireless LAN" : driver + " Wireless LAN";

  bool isVirtual = false;
  fs::path real = fs::canonical(dev, ec);
  if (!ec) {
    fs::path virt = fs::weakly_canonical(sysRoot / "devices" / "virtual", ec);
    auto rel = real.lexically_relative(virt);
    isVirtual = !ec && !rel.empty() && *rel.begin() != "..";
  }
  if (isVirtual) {
    int type = kArphrdEther;
    if (auto t = readSmallFile(dev / "type")) {
      try {
        type = std::stoi(trimSpace(*t));
      } catch (...) {
      }
    }
    bool tun = fs::exists(dev / "tun_flags", ec);
    if (tun || (type != kArphrdEther && type != kArphrdLoopback)) return "virtual tunnel";
  }
  return driver;
}

class LinuxSystem final : public System {
 public:
  LinuxSystem(fs::path sysRoot, fs::path arp) : sysRoot_(std::move(sysRoot)), arp_(std::move(arp)) {}

  std::optional<std::vector<SysIface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<SysIface> out;
    auto entry = [&out](const char* name) -> SysIface& {
      for (auto& s : out)
        if (s.name == name) return s;
      SysIface s;
      s.name = name;
      s.index = static_cast<int>(if_nametoindex(name));
      s.addrs.emplace();
      out.push_back(std::move(s));
      return out.back();
    };
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      SysIface& s = entry(a->ifa_name);
      s.up = a->ifa_flags & IFF_UP;
      s.loopback = a->ifa_flags & IFF_LOOPBACK;
      s.broadcast = a->ifa_flags & IFF_BROADCAST;
      s.multicast = a->ifa_flags & IFF_MULTICAST;
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        s.index = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_ifindex;
        continue;
      }
      if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
      s.addrs->push_back(SysAddr{fromSockaddr(a->ifa_addr), fromSockaddr(a->ifa_netmask)});
    }
    freeifaddrs(list);
    return out;
  }

  std::optional<Hints> adapterHints() override {
    std::error_code ec;
    fs::directory_iterator it(sysRoot_ / "class" / "net", ec);
    if (ec) return std::nullopt;
    Hints out;
    for (const auto& e : it) {
      std::string name = e.path().filename().string();
      out[name] = hintFor(name, describe(sysRoot_, e.path()));
    }
    return out;
  }

  std::optional<int> interfaceIndex(const std::string& name) override {
    unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) return std::nullopt;
    return static_cast<int>(idx);
  }

  std::optional<std::string> neighborTable(const Context& ctx) override {
    if (ctx.done()) return std::nullopt;
    return readSmallFile(arp_);
  }

 private:
  fs::path sysRoot_;
  fs::path arp_;
};

}  // namespace

std::unique_ptr<System> newLinuxSystem(fs::path sysRoot, fs::path arpTable) {
  return std::make_unique<LinuxSystem>(std::move(sysRoot), std::move(arpTable));
}

System& systemNet() {
  // The calling thread's own network namespace, which may differ from the process's.
  static LinuxSystem sys("/sys", "/proc/thread-self/net/arp");
  return sys;
}

}  // namespace cuebolt::netx
