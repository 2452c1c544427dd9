/*
 * Keeps what this node knows of other nodes in m_ and the state of probed addresses in manual_,
 * both under mu_. Datagrams enter through seen() and heard(), successful probes through
 * seenManual() and seenAt(); what they record passes through touchLocked(), which overwrites the
 * announced fields and notes restarts. They then call after() with the lock released, to run the
 * hooks. Readers judge freshness against the clock at the time of the call, so no stored flag has
 * to change when a peer falls silent.
 */
#include "node/peers/peers.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/unicode.h"
#include "netx/addr.h"
#include "netx/kinds.h"
#include "node/peers/links.h"

namespace cuebolt::node {

HostPort parseManual(std::string_view in) {
  std::string s = trimSpace(in);
  if (startsWith(s, "http://")) s.erase(0, 7);
  if (startsWith(s, "https://")) s.erase(0, 8);
  while (!s.empty() && s.back() == '/') s.pop_back();
  HostPort hp;
  std::string port;
  if (!http::splitHostPort(s, hp.host, port)) {
    hp.host = s;
    hp.port = kDefaultPeerPort;
  } else {
    int p = 0;
    // from_chars stops at the first character that is not a digit, so the end check is what
    // rejects "80x"; 0 and 65536 fail the range.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
      throw Error("cổng không hợp lệ", 400);
    hp.port = p;
  }
  if (hp.host.empty()) throw Error("thiếu địa chỉ", 400);
  return hp;
}

// Counts bytes: "abcdef12" becomes "Máy abcdef", while an id of six bytes or fewer is returned
// whole.
std::string fallbackName(const std::string& id) {
  if (id.size() < 7) return id;
  return "Máy " + id.substr(0, 6);
}

namespace {

// Milliseconds with three decimals: whole microseconds divided by 1000.
double roundTripMs(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

bool isFresh(const PeerAddr& a, int64_t now) { return now - a.seen < kFreshMs; }

std::string cutZone(const std::string& s) { return s.substr(0, s.find('%')); }

}  // namespace

Peers::Peers(std::function<void()> changed, NowFn now)
    : changed_(std::move(changed)), now_(now ? std::move(now) : NowFn(nowMs)) {}

// Creates the peer when the id is new. The reference points into m_, so use it only while mu_ is
// held.
Peer& Peers::touchLocked(const netx::Announce& a, int64_t now) {
  Peer& p = m_[a.id];
  p.id = a.id;
  p.name = stripControl(a.name);  // a machine's name is shown and logged, never obeyed
  p.os = a.os;
  p.ver = a.ver;
  p.port = a.port;
  p.recv = a.recv;
  p.res = a.res;
  p.lock = a.lock;
  p.keep = a.keep;
  p.agentless = a.al;
  p.via = a.via;
  p.viaIp = a.viaIp;
  // A zero boot leaves the stored one alone. Boots 100, 100, 200 queue one restart, at the 200;
  // the first 100 only fills the zero. Without a hook nothing is queued, so after() can call the
  // hook unchecked.
  if (a.boot != 0) {
    if (p.boot != 0 && p.boot != a.boot && restarted_) restarts_.push_back(a.id);
    p.boot = a.boot;
  }
  p.seen = now;
  return p;
}

bool Peers::seenLocked(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  int64_t now = now_();
  auto it = m_.find(a.id);
  // Must be read before touchLocked(), which sets seen to now and would make every peer look
  // online already.
  const bool wasOnline = it != m_.end() && now - it->second.seen < kOnlineMs;
  Peer& p = touchLocked(a, now);
  PeerAddr& ad = p.addrs[key];
  ad.ip = key;
  ad.seen = p.seen;
  // Without a matching interface, the kind and own address learnt earlier stay; an address that
  // has no kind yet gets kKindOther.
  if (found) {
    ad.kind = via.kind;
    ad.localIp = via.ip.string();
  } else if (ad.kind.empty()) {
    ad.kind = netx::kKindOther;
  }
  // A peer that keeps announcing changes the list only when it (re)appears.
  return !wasOnline;
}

void Peers::seen(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  bool due;
  {
    MutexLock g(mu_);
    due = seenLocked(a, key, via, found);
  }
  after(due);
}

bool Peers::heard(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) {
  bool due;
  {
    MutexLock g(mu_);
    // Check and record share one lock, so the address set cannot change in between. An unknown id,
    // or a peer without addresses, is recorded straight away. A refusal returns before anything is
    // touched, so it neither refreshes seen nor runs a hook.
    auto it = m_.find(a.id);
    if (it != m_.end() && !it->second.addrs.empty() && !it->second.addrs.count(key)) return false;
    due = seenLocked(a, key, via, found);
  }
  after(due);
  return true;
}

void Peers::after(bool due) {
  std::vector<std::string> restarted;
  {
    MutexLock g(mu_);
    // The swap hands each noted restart to exactly one caller, even when several threads get here
    // together.
    restarted.swap(restarts_);
  }
  for (const auto& id : restarted) restarted_(id);
  if (due) notify();
}

Peer& Peers::reachedLocked(const std::string& ip, const std::string& kind, Duration rtt, const netx::Announce& a,
                           const std::string& localIP) {
  Peer& p = touchLocked(a, now_());
  PeerAddr& ad = p.addrs[ip];
  ad.ip = ip;
  ad.kind = kind;
  ad.localIp = localIP;
  ad.seen = p.seen;
  p.rtt = roundTripMs(rtt);
  return p;
}

void Peers::seenManual(const std::string& addr, const std::string& ip, const std::string& kind, Duration rtt,
                       const netx::Announce& a, const std::string& localIP) {
  {
    MutexLock g(mu_);
    reachedLocked(ip, kind, rtt, a, localIP).manual = addr;
    // The entry may have left the list while the probe ran; the peer is recorded all the same.
    if (auto it = manual_.find(addr); it != manual_.end()) {
      it->second.id = a.id;
      it->second.err.clear();
      it->second.ok = true;
    }
  }
  after(true);
}

void Peers::seenAt(const std::string& ip, const std::string& kind, Duration rtt, const netx::Announce& a,
                   const std::string& localIP) {
  {
    MutexLock g(mu_);
    reachedLocked(ip, kind, rtt, a, localIP);
  }
  after(true);
}

void Peers::manualFailed(const std::string& addr, const std::string& text) {
  bool changed = false;
  {
    MutexLock g(mu_);
    auto it = manual_.find(addr);
    if (it == manual_.end()) return;
    // The same failure again changes nothing in the entry, so repeated probes of a dead address do
    // not fire the change hook.
    changed = it->second.ok || it->second.err != text;
    it->second.err = text;
    it->second.ok = false;
  }
  if (changed) notify();
}

void Peers::setList(const std::vector<std::string>& list, bool internal) {
  std::set<std::string> want(list.begin(), list.end());
  MutexLock g(mu_);
  // Addresses already present keep their probe state, so setting the same list again resets
  // nothing. The second loop removes only entries with the same internal flag, which lets both
  // lists share one map.
  for (auto& a : want)
    if (!manual_.count(a)) manual_[a] = ManualView{.addr = a, .internal = internal};
  for (auto it = manual_.begin(); it != manual_.end();) {
    if (it->second.internal == internal && !want.count(it->first))
      it = manual_.erase(it);
    else
      ++it;
  }
}

std::vector<ManualView> Peers::list(bool all) const {
  MutexLock g(mu_);
  std::vector<ManualView> out;
  for (auto& [addr, v] : manual_)  // the map keeps them sorted by address
    if (all || !v.internal) out.push_back(v);
  return out;
}

void Peers::forget(const std::string& id) {
  MutexLock g(mu_);
  m_.erase(id);
}

void Peers::setRtt(const std::string& id, const std::string& key, Duration rtt) {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return;
  Peer& p = it->second;
  p.rtt = roundTripMs(rtt);
  p.seen = now_();
  // An unknown key still refreshes the peer and its round trip, but adds no address.
  if (auto a = p.addrs.find(key); a != p.addrs.end()) a->second.seen = p.seen;
}

std::vector<Target> Peers::targets(const std::string& id) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  const Peer& p = it->second;
  std::vector<PeerAddr> addrs;
  for (auto& [k, a] : p.addrs) addrs.push_back(a);
  // One clock value for the whole sort keeps the comparisons consistent. Freshness outranks
  // priority: an address heard 17 s ago comes before one of a higher kind heard 18 s ago.
  int64_t now = now_();
  std::sort(addrs.begin(), addrs.end(), [now](const PeerAddr& a, const PeerAddr& b) {
    bool fa = isFresh(a, now), fb = isFresh(b, now);
    if (fa != fb) return fa;
    int pa = netx::kindPriority(a.kind), pb = netx::kindPriority(b.kind);
    if (pa != pb) return pa > pb;
    bool va = netx::isIPv6(a.ip), vb = netx::isIPv6(b.ip);
    if (va != vb) return !va;
    return a.seen > b.seen;
  });
  std::vector<Target> out;
  for (auto& a : addrs) {
    Target t;
    t.base = "http://" + netx::urlHost(a.ip, p.port);
    if (auto ip = netx::IPAddr::parse(a.ip); ip && netx::isLinkLocal(*ip)) t.local = a.localIp;
    t.kind = a.kind;
    t.ip = a.ip;
    out.push_back(std::move(t));
  }
  return out;
}

// ownIP must carry no zone, since only the stored side is cut. The most recently heard address
// comes first.
std::vector<std::string> Peers::addrsVia(const std::string& id, const std::string& ownIP) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  std::vector<const PeerAddr*> hits;
  for (auto& [k, a] : it->second.addrs)
    if (cutZone(a.localIp) == ownIP) hits.push_back(&a);
  std::stable_sort(hits.begin(), hits.end(), [](auto* a, auto* b) { return a->seen > b->seen; });
  std::vector<std::string> out;
  for (auto* a : hits) out.push_back(a->ip);
  return out;
}

std::string Peers::version(const std::string& id) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? "" : it->second.ver;
}

// Zones are cut from the stored keys, so one fresh key among several for the same IP is enough.
bool Peers::freshIP(const std::string& id, const std::string& ip) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return false;
  int64_t now = now_();
  for (auto& [k, a] : it->second.addrs)
    if (cutZone(k) == ip && isFresh(a, now)) return true;
  return false;
}

bool Peers::online(const std::string& id) const {
  MutexLock g(mu_);
  auto it = m_.find(id);
  return it != m_.end() && now_() - it->second.seen < kOnlineMs;
}

std::vector<std::string> Peers::onlineIDs() const {
  MutexLock g(mu_);
  int64_t now = now_();
  std::vector<std::string> out;
  for (auto& [id, p] : m_)  // the map keeps ids sorted
    if (now - p.seen < kOnlineMs) out.push_back(id);
  return out;
}

std::string Peers::name(const std::string& id) const {
  {
    MutexLock g(mu_);
    auto it = m_.find(id);
    if (it != m_.end() && !it->second.name.empty()) return it->second.name;
  }
  return fallbackName(id);
}

// Lasts until the next announcement, whose name touchLocked() writes over it; an unknown id is not
// added.
void Peers::setName(const std::string& id, const std::string& nameIn) {
  const std::string name = stripControl(nameIn);
  if (name.empty()) return;
  MutexLock g(mu_);
  if (auto it = m_.find(id); it != m_.end()) it->second.name = name;
}

void Peers::prune() {
  MutexLock g(mu_);
  int64_t now = now_();
  for (auto it = m_.begin(); it != m_.end();) {
    Peer& p = it->second;
    if (now - p.seen > 3600 * 1000) {
      it = m_.erase(it);
      continue;
    }
    for (auto a = p.addrs.begin(); a != p.addrs.end();) {
      // The size is read again after each erase, so the last address stays however old it is.
      if (p.addrs.size() > 1 && now - a->second.seen > 600 * 1000)
        a = p.addrs.erase(a);
      else
        ++a;
    }
    ++it;
  }
}

std::vector<PeerView> Peers::views(const std::vector<std::string>& excluded) const {
  std::set<std::string> ex(excluded.begin(), excluded.end());
  std::vector<PeerView> out;
  MutexLock g(mu_);
  int64_t now = now_();
  for (auto& [id, p] : m_) {
    PeerView v;
    v.id = p.id;
    v.name = p.name;
    v.os = p.os;
    v.ver = p.ver;
    v.port = p.port;
    v.rtt = p.rtt;
    v.res = p.res;
    v.recv = p.recv;
    v.keep = p.keep;
    v.locked = p.lock;
    v.seen = p.seen;
    v.manual = p.manual;
    v.online = now - p.seen < kOnlineMs;
    v.excluded = ex.count(p.id) > 0;
    for (auto& [k, a] : p.addrs) v.addrs.push_back(a);
    std::stable_sort(v.addrs.begin(), v.addrs.end(), [](const PeerAddr& a, const PeerAddr& b) {
      return netx::kindPriority(a.kind) > netx::kindPriority(b.kind);
    });
    if (!v.addrs.empty()) {
      // A stale address of the top kind gives way to a fresh one further down; with none fresh,
      // the top one is shown.
      const PeerAddr* shown = &v.addrs.front();
      for (auto& a : v.addrs)
        if (isFresh(a, now)) {
          shown = &a;
          break;
        }
      v.ip = shown->ip;
      v.kind = shown->kind;
    }
    if (p.agentless) {
      v.agentless = true;
      v.viaIP = p.viaIp;
      // Has to precede the kindLabel() call below, which labels the final kind.
      if (!p.via.empty()) v.kind = p.via;
    } else {
      // linksOf() takes no lock; links() would take mu_ again while it is held here.
      v.links = linksOf(p, now);
    }
    v.kindLabel = netx::kindLabel(v.kind);
    out.push_back(std::move(v));
  }
  // Lower-cased names are computed once per view, not once per comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(match::lowerText(out[i].name), i);
  // Sorting indices leaves out and keys in place, so comparisons can look up both by original
  // position; each view then moves once.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out[a].online != out[b].online) return out[a].online;
    return keys[a].first < keys[b].first;
  });
  std::vector<PeerView> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

bool Peers::knownAddress(const std::string& ip) const {
  // An empty ip would match a key with nothing before the "%".
  if (ip.empty()) return false;
  MutexLock g(mu_);
  for (const auto& [id, p] : m_)
    for (const auto& [key, a] : p.addrs)
      if (key.compare(0, key.find('%'), ip) == 0) return true;
  return false;
}

}  // namespace cuebolt::node
