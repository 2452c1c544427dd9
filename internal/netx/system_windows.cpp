// The running system on Windows: interfaces from the adapter list of the IP helper
// (GetAdaptersAddresses), named as the user sees them (the connection's friendly
// name); adapter descriptions from PowerShell's Get-NetAdapter; neighbours from
// "arp -a".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "netx/system.h"
#include "sys/process.h"
#include "sys/wide.h"

namespace cuebolt::netx {

namespace {

constexpr auto kAdapterListLimit = std::chrono::seconds(8);
constexpr auto kNeighborTableLimit = std::chrono::seconds(3);

IPAddr fromSockaddr(const SOCKADDR* sa) {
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

// The mask of a prefix length, as long as the address (4 or 16 bytes).
IPAddr maskOf(unsigned prefix, size_t len) {
  uint8_t b[16] = {};
  for (size_t i = 0; i < len && prefix > 0; ++i) {
    unsigned take = prefix >= 8 ? 8 : prefix;
    b[i] = static_cast<uint8_t>(0xff00 >> take);
    prefix -= take;
  }
  return IPAddr::fromBytes(b, len);
}

// The system's adapter list; empty when it cannot be read.
std::vector<unsigned char> adapterList() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int tries = 0; tries < 4; ++tries) {
    std::vector<unsigned char> buf(size);
    ULONG r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                   &size);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_BUFFER_OVERFLOW) return {};
  }
  return {};
}

const IP_ADAPTER_ADDRESSES* first(const std::vector<unsigned char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

std::string nameOf(const IP_ADAPTER_ADDRESSES* a) {
  return a->FriendlyName ? sys::utf16ToUtf8(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
}

// Runs a hidden program (no console window flashes up on the operator's desktop)
// and gives its output; nullopt when it cannot start, fails or runs past limit.
std::optional<std::string> runHidden(const Context& ctx, std::vector<std::string> args, Duration limit) {
  sys::SpawnOptions opt;
  opt.args = std::move(args);
  opt.window = sys::Window::Hidden;
  try {
    auto out = sys::runOutput(ctx.withTimeout(limit), opt);
    if (!out.status.success()) return std::nullopt;
    return std::move(out.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class WindowsSystem final : public System {
 public:
  std::optional<std::vector<SysIface>> interfaces() override {
    auto buf = adapterList();
    if (buf.empty()) return std::nullopt;
    std::vector<SysIface> out;
    for (auto* a = first(buf); a; a = a->Next) {
      SysIface s;
      s.name = nameOf(a);
      s.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
      s.up = a->OperStatus == IfOperStatusUp;
      s.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // Windows reports no broadcast flag: every IPv4 link of a LAN kind takes
      // broadcasts, point-to-point links (dial-up, tunnels) do not.
      s.broadcast = !s.loopback && a->IfType != IF_TYPE_PPP && a->IfType != IF_TYPE_TUNNEL;
      s.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
      s.addrs.emplace();
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        IPAddr ip = fromSockaddr(u->Address.lpSockaddr);
        if (ip.size() == 0) continue;
        s.addrs->push_back(SysAddr{ip, maskOf(u->OnLinkPrefixLength, ip.size())});
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  std::optional<Hints> adapterHints() override {
    auto text = runHidden(Context::background(),
                          {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                           std::string(kAdapterListCommand)},
                          kAdapterListLimit);
    if (!text) return std::nullopt;
    return parseAdapterList(*text);
  }

  std::optional<int> interfaceIndex(const std::string& name) override {
    auto buf = adapterList();
    for (auto* a = first(buf); a; a = a->Next)
      if (nameOf(a) == name) return static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    return std::nullopt;
  }

  std::optional<std::string> neighborTable(const Context& ctx) override {
    if (ctx.done()) return std::nullopt;
    return runHidden(ctx, {"arp", "-a"}, kNeighborTableLimit);
  }
};

}  // namespace

System& systemNet() {
  static WindowsSystem sys;
  return sys;
}

}  // namespace cuebolt::netx
