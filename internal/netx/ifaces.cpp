#include "netx/ifaces.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "netx/kinds.h"

namespace cuebolt::netx {

namespace {
constexpr auto kHintMaxAge = std::chrono::seconds(60);
const IPNet kLinkLocal4{IPAddr::V4(169, 254, 0, 0), IPAddr::V4(255, 255, 0, 0)};

// Interfaces that never carry a peer link worth announcing over IPv6.
constexpr std::string_view kSkipLL6[] = {"awdl", "llw", "utun", "anpi", "ipsec", "gif",
                                         "stf",  "ap1", "lo",   "docker", "veth-tmp"};

bool skipLL6(const std::string& name) {
  std::string l = toLowerASCII(name);
  for (auto p : kSkipLL6)
    if (startsWith(l, p)) return true;
  return false;
}

Hint hintOf(const Hints& hints, const std::string& name) {
  auto it = hints.find(name);
  if (it != hints.end()) return it->second;
  return Hint{name, classifyName(name, "")};
}
}  // namespace

Hint hintFor(const std::string& name, const std::string& desc) {
  return Hint{desc.empty() ? name : name + " (" + desc + ")", classifyName(name, desc)};
}

std::shared_ptr<const Hints> HintCache::Get(System& sys, bool force, Clock::time_point now) {
  std::lock_guard g(mu_);
  if (force || !table_ || now - at_ > kHintMaxAge) {
    if (auto fresh = sys.AdapterHints())
      table_ = std::make_shared<const Hints>(std::move(*fresh));
    else if (!table_)
      table_ = std::make_shared<const Hints>();
    at_ = now;
  }
  return table_;
}

HintCache& processHints() {
  static HintCache cache;
  return cache;
}

std::vector<Iface> ifacesFrom(const std::vector<SysIface>& sys, const Hints& hints) {
  std::vector<Iface> out;
  for (const auto& s : sys) {
    if (!s.Up || s.Loopback || !s.Addrs) continue;
    Hint h = hintOf(hints, s.Name);
    for (const auto& a : *s.Addrs) {
      auto ip = a.IP.To4();
      if (!ip || a.Mask.empty()) continue;
      IPAddr mask = a.Mask.size() == 16 ? IPAddr::FromBytes(a.Mask.bytes() + 12, 4) : a.Mask;
      Iface f{s.Name, h.Label, h.Kind, *ip, std::nullopt, std::nullopt};
      if (IsLinkLocal(*ip) && (f.Kind == kKindEthernet || f.Kind == kKindOther)) f.Kind = kKindDirect;
      f.Net = IPNet{IPAddr::FromU32(ip->U32() & mask.U32()), mask};
      if (s.Broadcast) f.Bcast = IPAddr::FromU32(ip->U32() | ~mask.U32());
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Iface& a, const Iface& b) { return KindPriority(a.Kind) > KindPriority(b.Kind); });
  return out;
}

std::vector<Iface6> ll6From(const std::vector<SysIface>& sys, const Hints& hints) {
  std::vector<Iface6> out;
  for (const auto& s : sys) {
    if (!s.Up || s.Loopback || !s.Multicast || skipLL6(s.Name) || !s.Addrs) continue;
    Hint h = hintOf(hints, s.Name);
    if (h.Kind == kKindOther) continue;
    for (const auto& a : *s.Addrs) {
      if (!a.IP.IsLinkLocal6()) continue;
      out.push_back(Iface6{s.Name, h.Label, h.Kind, s.Index, a.IP});
      break;
    }
  }
  return out;
}

std::vector<Iface> ListIfaces(bool force) {
  auto& sys = systemNet();
  auto list = sys.Interfaces();
  if (!list) return {};
  auto hints = processHints().Get(sys, force, Clock::now());
  return ifacesFrom(*list, *hints);
}

std::vector<Iface6> ListLL6(bool force) {
  auto& sys = systemNet();
  auto list = sys.Interfaces();
  if (!list) return {};
  auto hints = processHints().Get(sys, force, Clock::now());
  return ll6From(*list, *hints);
}

std::optional<Iface> LocalFor(const std::vector<Iface>& ifaces, const IPAddr& ip) {
  auto ip4 = ip.To4();
  if (!ip4) return std::nullopt;
  const Iface* pick = nullptr;
  for (const auto& f : ifaces) {
    if (!f.Net || !f.Net->Contains(*ip4)) continue;
    if (!pick || KindPriority(f.Kind) > KindPriority(pick->Kind)) pick = &f;
  }
  if (!pick) return std::nullopt;
  return *pick;
}

bool IsLinkLocal(const IPAddr& ip) { return kLinkLocal4.Contains(ip); }

std::vector<IPAddr> SweepList(const std::vector<Iface>& ifaces) {
  std::set<uint32_t> own, seen;
  for (const auto& f : ifaces) own.insert(f.IP.U32());
  std::vector<IPAddr> out;
  for (const auto& f : ifaces) {
    if (!f.Net || IsLinkLocal(f.IP)) continue;
    auto p = MaskPrefix(f.Net->Mask);
    if (!p) continue;
    int prefix = *p;
    uint32_t base = f.IP.U32() & f.Net->Mask.U32();
    if (prefix < 24) {
      base = f.IP.U32() & 0xffffff00u;
      prefix = 24;
    }
    if (prefix > 30) continue;  // a /31 or /32 has no host to sweep
    uint32_t count = (1u << (32 - prefix)) - 2;
    for (uint32_t k = 1; k <= count; ++k) {
      uint32_t a = base + k;
      if (own.count(a) || !seen.insert(a).second) continue;
      out.push_back(IPAddr::FromU32(a));
    }
  }
  return out;
}

}  // namespace cuebolt::netx
