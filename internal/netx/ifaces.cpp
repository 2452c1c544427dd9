/*
 * Turns the system's raw interface list into entries sorted by link kind, and answers subnet
 * questions about them. listIfaces and listLL6 read the list from systemNet, take the hint table
 * from the one process-wide HintCache and pass both to ifacesFrom or ll6From, which work only on
 * their arguments. localFor and sweepList likewise see just the IPv4 snapshot they are given, so a
 * caller must list again to notice a changed network.
 */
#include "netx/ifaces.h"

#include <algorithm>
#include <set>

#include "base/locks.h"
#include "base/text.h"
#include "netx/kinds.h"

namespace cuebolt::netx {

namespace {
constexpr auto kHintMaxAge = std::chrono::seconds(60);
const IPNet kLinkLocal4{IPAddr::v4(169, 254, 0, 0), IPAddr::v4(255, 255, 0, 0)};

// Interfaces that never carry a peer link worth announcing over IPv6.
constexpr std::string_view kSkipLL6[] = {"awdl", "llw", "utun", "anpi", "ipsec", "gif",
                                         "stf",  "ap1", "lo",   "docker", "veth-tmp"};

// Matches prefixes, not whole names: "lo" also skips "lo0", and "ap1" also skips "ap10".
bool skipLL6(const std::string& name) {
  std::string l = toLowerASCII(name);
  for (auto p : kSkipLL6)
    if (startsWith(l, p)) return true;
  return false;
}

// The lookup needs the exact system name. An interface without a hint is classified by its name
// alone, which also becomes its label.
Hint hintOf(const Hints& hints, const std::string& name) {
  auto it = hints.find(name);
  if (it != hints.end()) return it->second;
  return Hint{name, classifyName(name, "")};
}
}  // namespace

Hint hintFor(const std::string& name, const std::string& desc) {
  return Hint{desc.empty() ? name : name + " (" + desc + ")", classifyName(name, desc)};
}

// Reads one "name|description" per line. Only the first bar splits, so a description may hold more
// of them; lines with no bar or no name are skipped, and a repeated name keeps its last line.
Hints parseAdapterList(std::string_view text) {
  Hints out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A byte-order mark left in place would become part of the first adapter's name, and hintOf
    // would then miss that adapter.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    std::string trimmed = trimSpace(line);
    auto bar = trimmed.find('|');
    if (bar == std::string::npos || bar == 0) continue;
    std::string name = trimmed.substr(0, bar);
    out[name] = hintFor(name, trimmed.substr(bar + 1));
  }
  return out;
}

std::shared_ptr<const Hints> HintCache::get(System& sys, bool force, Clock::time_point now) {
  MutexLock g(mu_);
  if (force || !table_ || now - at_ > kHintMaxAge) {
    if (auto fresh = sys.adapterHints())
      table_ = std::make_shared<const Hints>(std::move(*fresh));
    else if (!table_)
      table_ = std::make_shared<const Hints>();
    at_ = now;
  }
  // The table is immutable and shared: a later refresh swaps the pointer, so a table already
  // handed out stays valid and unchanged for its holder.
  return table_;
}

HintCache& processHints() {
  static HintCache cache;
  return cache;
}

std::vector<Iface> ifacesFrom(const std::vector<SysIface>& sys, const Hints& hints) {
  std::vector<Iface> out;
  for (const auto& s : sys) {
    if (!s.up || s.loopback || !s.addrs) continue;
    Hint h = hintOf(hints, s.name);
    for (const auto& a : *s.addrs) {
      auto ip = a.ip.to4();
      if (!ip || a.mask.empty()) continue;
      // An IPv4 mask may arrive in 16 bytes; its last four are the part that applies.
      IPAddr mask = a.mask.size() == 16 ? IPAddr::fromBytes(a.mask.bytes() + 12, 4) : a.mask;
      Iface f{s.name, h.label, h.kind, *ip, std::nullopt, std::nullopt};
      // Decided per address, so one wired interface can give an "ethernet" entry and a "direct"
      // one. Thunderbolt and Wi-Fi keep their kind.
      if (isLinkLocal(*ip) && (f.kind == kKindEthernet || f.kind == kKindOther)) f.kind = kKindDirect;
      f.net = IPNet{IPAddr::fromU32(ip->u32() & mask.u32()), mask};
      if (s.broadcast) f.bcast = IPAddr::fromU32(ip->u32() | ~mask.u32());
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Iface& a, const Iface& b) { return kindPriority(a.kind) > kindPriority(b.kind); });
  return out;
}

std::vector<Iface6> ll6From(const std::vector<SysIface>& sys, const Hints& hints) {
  std::vector<Iface6> out;
  for (const auto& s : sys) {
    if (!s.up || s.loopback || !s.multicast || skipLL6(s.name) || !s.addrs) continue;
    Hint h = hintOf(hints, s.name);
    if (h.kind == kKindOther) continue;
    for (const auto& a : *s.addrs) {
      if (!a.ip.isLinkLocal6()) continue;
      out.push_back(Iface6{s.name, h.label, h.kind, s.index, a.ip});
      break;
    }
  }
  return out;
}

std::vector<Iface> listIfaces(bool force) {
  auto& sys = systemNet();
  auto list = sys.interfaces();
  if (!list) return {};
  auto hints = processHints().get(sys, force, Clock::now());
  return ifacesFrom(*list, *hints);
}

std::vector<Iface6> listLL6(bool force) {
  auto& sys = systemNet();
  auto list = sys.interfaces();
  if (!list) return {};
  auto hints = processHints().get(sys, force, Clock::now());
  return ll6From(*list, *hints);
}

std::optional<Iface> localFor(const std::vector<Iface>& ifaces, const IPAddr& ip) {
  auto ip4 = ip.to4();
  if (!ip4) return std::nullopt;
  const Iface* pick = nullptr;
  for (const auto& f : ifaces) {
    if (!f.net || !f.net->contains(*ip4)) continue;
    // The strict comparison keeps the earlier entry when priorities are equal.
    if (!pick || kindPriority(f.kind) > kindPriority(pick->kind)) pick = &f;
  }
  if (!pick) return std::nullopt;
  return *pick;
}

bool isLinkLocal(const IPAddr& ip) { return kLinkLocal4.contains(ip); }

std::vector<IPAddr> sweepList(const std::vector<Iface>& ifaces) {
  std::set<uint32_t> own, seen;
  for (const auto& f : ifaces) own.insert(f.ip.u32());
  std::vector<IPAddr> out;
  for (const auto& f : ifaces) {
    if (!f.net || isLinkLocal(f.ip)) continue;
    auto p = maskPrefix(f.net->mask);
    if (!p) continue;
    int prefix = *p;
    uint32_t base = f.ip.u32() & f.net->mask.u32();
    if (prefix < 24) {
      base = f.ip.u32() & 0xffffff00u;
      prefix = 24;
    }
    if (prefix > 30) continue;  // a /31 or /32 has no host to sweep
    // Leaves out the network and broadcast addresses. With the prefix now 24 to 30 the shift is 2
    // to 8 bits, giving 2 to 254 hosts.
    uint32_t count = (1u << (32 - prefix)) - 2;
    for (uint32_t k = 1; k <= count; ++k) {
      uint32_t a = base + k;
      // Interfaces may share a subnet, so an address is listed once, at the place of the first
      // entry that covers it.
      if (own.count(a) || !seen.insert(a).second) continue;
      out.push_back(IPAddr::fromU32(a));
    }
  }
  return out;
}

}  // namespace cuebolt::netx
