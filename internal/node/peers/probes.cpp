#include "node/peers/probes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "netx/addr.h"
#include "netx/announce.h"
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

namespace {

constexpr auto kManualPeriod = 3s;
constexpr auto kManualTimeout = 2500ms;
constexpr auto kPingPeriod = 5s;
constexpr auto kPingTimeout = 2s;
constexpr int64_t kPingWithinMs = 120000;

constexpr size_t kNodeAddrsTried = 3;

constexpr size_t kClaimsHeld = 64;
constexpr size_t kRefusalsHeld = 512;
constexpr auto kRefusalQuiet = 60s;
constexpr size_t kClaimAsks = 3;  // known addresses asked about one claim
// Longer than the 5 s in which a node reads its interfaces again.
constexpr auto kOwnAddressesLag = 6s;

// The peer-table key of an address text a peer gave, when it names one host that
// may be called: an IP address (an IPv4-mapped one in its IPv4 form), a link-local
// IPv6 one with a numeric zone; never a name, a broadcast, multicast or unspecified
// address.
std::optional<std::pair<netx::IPAddr, std::string>> callableAddr(const std::string& text) {
  const auto pct = text.find('%');
  auto ip = netx::IPAddr::parse(text.substr(0, pct));
  if (!ip) return std::nullopt;
  if (auto v4 = ip->to4()) ip = v4;
  const uint8_t* b = ip->bytes();
  bool zero = true;
  for (size_t i = 0; i < ip->size(); ++i) zero = zero && b[i] == 0;
  if (zero || (ip->size() == 4 && b[0] >= 224) || (ip->size() == 16 && b[0] == 0xff)) return std::nullopt;
  std::string key = ip->string();
  if (pct != std::string::npos) {
    std::string zone = text.substr(pct + 1);
    if (!ip->isLinkLocal6() || zone.empty() || zone.size() > 10 ||
        zone.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    key += "%" + zone;
  }
  return std::pair{*ip, key};
}

// A periodic tick that does not make up missed periods.
template <class F>
void every(const Context& ctx, Duration period, bool first, F pass) {
  if (first) pass();
  auto next = Clock::now() + period;
  while (ctx.sleep(next - Clock::now())) {
    pass();
    auto now = Clock::now();
    next += period;
    if (next <= now) next = now + period;
  }
}

}  // namespace

std::vector<netx::IPAddr> systemResolve(const Context& ctx, const std::string& host) {
  if (auto ip = netx::IPAddr::parse(host)) return {*ip};
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::resolver r(ioc);
  boost::system::error_code ec;
  auto results = r.resolve(host, "", ec);
  ctx.check();
  if (ec) throw Error("resolve " + host + ": " + ec.message());
  std::vector<netx::IPAddr> out;
  for (auto& e : results) {
    auto a = e.endpoint().address();
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.push_back(netx::IPAddr::fromBytes(b.data(), b.size()));
    } else {
      auto b = a.to_v6().to_bytes();
      out.push_back(netx::IPAddr::fromBytes(b.data(), b.size()));
    }
  }
  return out;
}

void Probes::probeManual(const Context& ctx, const std::string& addr) {
  HostPort hp;
  try {
    hp = parseManual(addr);
  } catch (const Error& e) {
    d_.peers.manualFailed(addr, e.text());
    return;
  }
  std::vector<netx::IPAddr> ips;
  try {
    ips = d_.resolve(ctx, hp.host);
  } catch (const std::exception&) {
  }
  if (ctx.done()) return;
  if (ips.empty()) {
    d_.peers.manualFailed(addr, "không phân giải được tên máy");
    return;
  }
  netx::IPAddr ip = ips.front();
  for (auto& a : ips)
    if (auto v4 = a.to4()) {
      ip = *v4;
      break;
    }
  std::string ipText = ip.string();
  std::string base = "http://" + (netx::isIPv6(ipText) ? "[" + ipText + "]" : ipText) + ":" + std::to_string(hp.port);

  netx::Announce a;
  auto start = Clock::now();
  try {
    d_.client.callBase(ctx, base, "", kManualTimeout, "GET", "/api/v1/hello", {}, decodeInto(a));
  } catch (const std::exception& e) {
    if (ctx.done()) return;
    d_.peers.manualFailed(addr, "không kết nối được (" + shortErr(e) + ")");
    return;
  }
  auto rtt = Clock::now() - start;
  Config c = d_.cfg.get();
  if (a.id == c.nodeId) {
    d_.peers.manualFailed(addr, "đây là chính máy này");
    return;
  }
  if (a.g != c.group) {
    d_.peers.manualFailed(addr, "máy " + quote(a.name) + " khác mã nhóm");
    return;
  }
  std::string kind(netx::kKindManual), local;
  if (auto via = netx::localFor(d_.ifaces.ifaces(), ip)) {
    kind = via->kind;
    local = via->ip.string();
  }
  d_.peers.seenManual(addr, ipText, kind, rtt, a, local);
}

bool Probes::probeNode(const Context& ctx, const std::string& id, int64_t port,
                       const std::vector<std::string>& addrs) {
  const Config c = d_.cfg.get();
  if (id.empty() || id == c.nodeId || port < 1 || port > 65535) return false;
  std::vector<std::string> tried;
  for (const auto& text : addrs) {
    if (tried.size() >= kNodeAddrsTried || ctx.done()) break;
    auto at = callableAddr(text);
    if (!at || std::find(tried.begin(), tried.end(), at->second) != tried.end()) continue;
    const auto& [ip, key] = *at;
    tried.push_back(key);
    netx::Announce a;
    auto start = Clock::now();
    try {
      d_.client.callBase(ctx, "http://" + netx::urlHost(key, static_cast<int>(port)), "", kManualTimeout, "GET",
                         "/api/v1/hello", {}, decodeInto(a));
    } catch (const std::exception&) {
      continue;
    }
    // Whoever answers there must be that very node of this group.
    if (a.id != id || a.g != c.group) continue;
    std::string kind(netx::kKindManual), local;
    if (auto via = netx::localFor(d_.ifaces.ifaces(), ip)) {
      kind = via->kind;
      local = via->ip.string();
    }
    d_.peers.seenAt(key, kind, Clock::now() - start, a, local);
    return true;
  }
  return false;
}

void Probes::manualPass(const Context& ctx) {
  for (auto& v : d_.peers.list(true)) {
    if (ctx.done()) return;
    probeManual(ctx, v.addr);
  }
  // Connections of peers no longer called close here too, not only on reuse.
  d_.client.closeIdle();
}

void Probes::manualLoop(const Context& ctx) {
  every(ctx, kManualPeriod, true, [&] { manualPass(ctx); });
}

void Probes::claim(AddrClaim c) {
  const std::string k = c.a.id + " " + c.key;
  {
    MutexLock g(claimMu_);
    if (auto r = refused_.find(k); r != refused_.end()) {
      if (Clock::now() - r->second < kRefusalQuiet) return;
      refused_.erase(r);
    }
    if (claims_.count(k) || claims_.size() >= kClaimsHeld) return;
    claims_.emplace(k, Pending{std::move(c)});
  }
  claimWake_.tryPush(1);
}

void Probes::conflict(const AddrClaim& c, const char* why) {
  if (d_.log) d_.log->warnf("{} tự xưng là máy {} nhưng {} — không tin", c.key, quote(d_.peers.name(c.a.id)), why);
}

Probes::Verdict Probes::checkClaim(const Context& ctx, const AddrClaim& c) {
  const std::string group = d_.cfg.get().group;
  const std::string bare = c.key.substr(0, c.key.find('%'));
  auto asItself = [&](const netx::Announce& a) { return a.id == c.a.id && a.g == group; };

  // Asked where it is known, the node says whether the address is its own.
  size_t asked = 0;
  for (const auto& t : d_.peers.targets(c.a.id)) {
    if (t.ip == c.key) return Verdict::Taken;  // joined meanwhile (a probe reached it there)
    if (asked == kClaimAsks || ctx.done()) break;
    ++asked;
    netx::Announce a;
    try {
      d_.client.callBase(ctx, t.base, t.local, kPingTimeout, "GET", "/api/v1/ping", {}, decodeInto(a));
    } catch (const std::exception&) {
      continue;
    }
    if (!asItself(a)) continue;  // another machine answers there now
    auto lists = [&] { return std::find(a.addrs.begin(), a.addrs.end(), bare) != a.addrs.end(); };
    if (!lists()) {
      // A node reads its own interfaces every few seconds: an address it was just
      // given may be heard before it lists it. Asked once more after that, a genuine
      // new address is there; a borrowed one is not.
      if (!d_.wait(ctx, kOwnAddressesLag)) return Verdict::Open;
      a = {};
      try {
        d_.client.callBase(ctx, t.base, t.local, kPingTimeout, "GET", "/api/v1/ping", {}, decodeInto(a));
      } catch (const std::exception&) {
        return Verdict::Open;
      }
      if (!asItself(a)) return Verdict::Open;
    }
    if (lists()) {
      d_.peers.seen(a, c.key, c.via, c.found);
      return Verdict::Taken;
    }
    conflict(c, "máy đó không có địa chỉ này");
    return Verdict::Refused;
  }
  if (ctx.done()) return Verdict::Open;
  // No known address answers as the node. While it is still heard at one, nothing
  // can be told yet.
  if (d_.peers.online(c.a.id)) return Verdict::Open;
  // A node that moved answers at its new address as itself (over TCP, which a
  // datagram with a borrowed source address cannot do).
  std::string local;
  if (auto ip = netx::IPAddr::parse(bare); ip && netx::isLinkLocal(*ip) && c.found) local = c.via.ip.string();
  netx::Announce a;
  try {
    d_.client.callBase(ctx, "http://" + netx::urlHost(c.key, c.a.port), local, kManualTimeout, "GET", "/api/v1/hello",
                       {}, decodeInto(a));
  } catch (const std::exception&) {
    if (ctx.done()) return Verdict::Open;
    conflict(c, "không trả lời như máy đó");
    return Verdict::Refused;
  }
  if (!asItself(a)) {
    conflict(c, "không trả lời như máy đó");
    return Verdict::Refused;
  }
  d_.peers.seen(a, c.key, c.via, c.found);
  if (d_.log) d_.log->infof("máy {} không còn trả lời ở địa chỉ cũ — nay ở {}", quote(d_.peers.name(c.a.id)), c.key);
  return Verdict::Taken;
}

void Probes::claimPass(const Context& ctx) {
  std::vector<std::pair<std::string, AddrClaim>> batch;
  {
    MutexLock g(claimMu_);
    for (auto& [k, p] : claims_)
      if (!p.taken) {
        p.taken = true;
        batch.emplace_back(k, p.c);
      }
  }
  for (const auto& [k, c] : batch) {
    Verdict v = Verdict::Open;
    try {
      if (!ctx.done()) v = checkClaim(ctx, c);
    } catch (const std::exception&) {
      // told nothing: the next datagram asks again
    }
    MutexLock g(claimMu_);
    claims_.erase(k);
    if (v != Verdict::Refused) continue;
    const auto now = Clock::now();
    if (refused_.size() >= kRefusalsHeld)
      for (auto r = refused_.begin(); r != refused_.end();)
        r = now - r->second >= kRefusalQuiet ? refused_.erase(r) : std::next(r);
    if (refused_.size() < kRefusalsHeld) refused_[k] = now;
  }
}

void Probes::claimLoop(const Context& ctx) {
  while (claimWake_.pop(ctx)) claimPass(ctx);
}

void Probes::pingPass(const Context& ctx) {
  const std::string group = d_.cfg.get().group;
  for (auto& v : d_.peers.views({})) {
    if (ctx.done()) return;
    if (d_.peers.now() - v.seen > kPingWithinMs) continue;
    auto targets = d_.peers.targets(v.id);
    if (targets.empty()) continue;
    const Target& t = targets.front();
    netx::Announce a;
    auto start = Clock::now();
    try {
      d_.client.callBase(ctx, t.base, t.local, kPingTimeout, "GET", "/api/v1/ping", {}, decodeInto(a));
    } catch (const std::exception&) {
      continue;
    }
    // Only that very node of this group answering is a sighting: a machine that
    // moved to another group, or an address another machine took over, is not.
    if (a.id != v.id || a.g != group) continue;
    d_.peers.setRtt(v.id, t.ip, Clock::now() - start);
  }
}

void Probes::pingLoop(const Context& ctx) {
  every(ctx, kPingPeriod, false, [&] { pingPass(ctx); });
}

}  // namespace cuebolt::node
