#pragma once
// The peer table: the node's memory of the other nodes of its group.
//
// A peer is known by its node id and holds what it last announced, every address
// it was heard at (with the link kind and own address of the interface it came
// through, and when), its last round trip and when it was last heard at all. The
// table also holds the addresses typed in by hand, and the loopback addresses of
// this node's embedded nodes ("internal" entries), each with the state of its last
// probe.
//
// Freshness: an address is fresh while less than 18 s have passed since it was
// last heard; a peer is online while less than 9 s have passed since it was heard
// at all (datagram, successful probe or ping).
//
// Restarts: a peer heard with another start time ("boot") than it had announced
// before has started again, and has lost whatever it had not saved yet. The restart
// hook is told its id once per restart, so this node can tell it again what it may
// have lost.
//
// One lock guards everything. Results are copies. The change and restart hooks are
// called after the lock is released, so they may call back into the table.
//
// FOLDER node/peers: the peer table, calls to peers and their transports, probes,
// links and routes to machines (Reach), the LAN link. It includes common only and
// knows nothing of jobs or Resolume.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/locks.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "node/common/records.h"

namespace cuebolt::node {

inline constexpr int64_t kFreshMs = 18000;
inline constexpr int64_t kOnlineMs = 9000;
inline constexpr int kDefaultPeerPort = 40404;

// One address of a peer; "ip" is the address key (an IPv6 link-local address
// carries "%" and its interface index).
struct PeerAddr {
  std::string ip;
  std::string kind;
  std::string localIp;  // own IP of the interface it was heard through
  int64_t seen = 0;     // Unix ms
  bool operator==(const PeerAddr&) const = default;
  static constexpr auto kFields = std::tuple{
      field("ip", &PeerAddr::ip),
      field("kind", &PeerAddr::kind),
      field("localIp", &PeerAddr::localIp, IfEmpty::Omit),
      field("seen", &PeerAddr::seen),
  };
};

struct Peer {
  std::string id;
  std::string name, os, ver;
  int port = 0;
  int64_t boot = 0;
  bool recv = false;
  std::string res;
  bool lock = false;
  bool keep = false;
  std::map<std::string, PeerAddr> addrs;
  int64_t seen = 0;
  double rtt = 0;  // ms, 0 until measured
  std::string manual;
  bool agentless = false;
  std::string via, viaIp;
};

// A manually entered (or internal) address and its last probe.
struct ManualView {
  std::string addr;
  std::string id;   // who answered the last successful probe
  std::string err;  // text of the last failed probe
  bool ok = false;
  bool internal = false;  // not written
  bool operator==(const ManualView&) const = default;
  static constexpr auto kFields = std::tuple{
      field("addr", &ManualView::addr),
      field("id", &ManualView::id, IfEmpty::Omit),
      field("err", &ManualView::err, IfEmpty::Omit),
      field("ok", &ManualView::ok),
  };
};

// One usable link to a machine, as pages show it.
struct LinkView {
  std::string kind;
  std::string label;
  std::string ip;     // the machine's best address of that kind, without zone
  std::string local;  // own IP it was seen on
  bool up = false;
  std::string share;  // agentless machines only
  bool operator==(const LinkView&) const = default;
  static constexpr auto kFields = std::tuple{
      field("kind", &LinkView::kind),
      field("label", &LinkView::label),
      field("ip", &LinkView::ip),
      field("local", &LinkView::local, IfEmpty::Omit),
      field("up", &LinkView::up),
      field("share", &LinkView::share, IfEmpty::Omit),
  };
};

struct PeerView {
  std::string id, name, os, ver;
  bool online = false;
  std::string ip;
  int port = 0;
  std::string kind, kindLabel;
  double rtt = 0;
  std::string res;
  bool recv = false;
  bool keep = false;
  bool locked = false;
  bool excluded = false;
  int64_t seen = 0;
  std::vector<PeerAddr> addrs;
  std::string manual;
  bool agentless = false;
  std::string viaIP;
  std::vector<LinkView> links;
  std::string link;
  bool linkSet = false;
  static constexpr auto kFields = std::tuple{
      field("id", &PeerView::id),
      field("name", &PeerView::name),
      field("os", &PeerView::os),
      field("ver", &PeerView::ver),
      field("online", &PeerView::online),
      field("ip", &PeerView::ip),
      field("port", &PeerView::port),
      field("kind", &PeerView::kind),
      field("kindLabel", &PeerView::kindLabel),
      field("rtt", &PeerView::rtt),
      field("res", &PeerView::res),
      field("recv", &PeerView::recv),
      field("keep", &PeerView::keep, IfEmpty::Omit),
      field("locked", &PeerView::locked),
      field("excluded", &PeerView::excluded),
      field("seen", &PeerView::seen),
      field("addrs", &PeerView::addrs),
      field("manual", &PeerView::manual, IfEmpty::Omit),
      field("agentless", &PeerView::agentless, IfEmpty::Omit),
      field("viaIP", &PeerView::viaIP, IfEmpty::Omit),
      field("links", &PeerView::links, IfEmpty::Omit),
      field("link", &PeerView::link, IfEmpty::Omit),
      field("linkSet", &PeerView::linkSet, IfEmpty::Omit),
  };
};

// One way to reach a peer.
struct Target {
  std::string base;   // "http://host:port"
  std::string local;  // own IP to bind to, only for a 169.254/16 peer address
  std::string kind;
  std::string ip;  // the address key
  bool operator==(const Target&) const = default;
};

// An entered address as host and port: scheme and trailing slashes dropped, port
// 40404 when none is given. Throws Error "cổng không hợp lệ" or "thiếu địa chỉ".
struct HostPort {
  std::string host;
  int port = 0;
};
HostPort parseManual(std::string_view text);

class Peers {
 public:
  using NowFn = std::function<int64_t()>;  // Unix ms

  explicit Peers(std::function<void()> changed = {}, NowFn now = {});
  // The restart hook; set before the table is used by other threads.
  void onRestart(std::function<void(const std::string& id)> fn) { restarted_ = std::move(fn); }

  // A datagram of a peer heard at key through the local interface `via` (found
  // tells whether one matched).
  void seen(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) CUEBOLT_EXCLUDES(mu_);
  // A datagram as discovery hands it on: recorded as seen() records it, unless it
  // names a known peer at an address that peer is not known at. Anyone on the link
  // can send a datagram with any id and the group code it hears, so such a claim
  // changes nothing here (false) until the address is checked (Probes::claim).
  bool heard(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found) CUEBOLT_EXCLUDES(mu_);
  // A successful probe of a manual address that answered from ip.
  void seenManual(const std::string& addr, const std::string& ip, const std::string& kind, Duration rtt,
                  const netx::Announce& a, const std::string& localIP);
  // A node found at ip by this node itself (not typed in) that answered there with
  // its record: the address joins the peer as a probed manual one does, and no
  // manual entry changes.
  void seenAt(const std::string& ip, const std::string& kind, Duration rtt, const netx::Announce& a,
              const std::string& localIP);
  void manualFailed(const std::string& addr, const std::string& text) CUEBOLT_EXCLUDES(mu_);
  void setManual(const std::vector<std::string>& list) { setList(list, false); }
  void setInternal(const std::vector<std::string>& list) { setList(list, true); }
  // Manual views sorted by address; internal ones only with all.
  std::vector<ManualView> list(bool all) const CUEBOLT_EXCLUDES(mu_);

  void forget(const std::string& id) CUEBOLT_EXCLUDES(mu_);
  void setRtt(const std::string& id, const std::string& key, Duration rtt) CUEBOLT_EXCLUDES(mu_);
  // The ways to reach a peer, best first: fresh, higher link priority, IPv4,
  // most recently heard.
  std::vector<Target> targets(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  std::vector<std::string> addrsVia(const std::string& id, const std::string& ownIP) const CUEBOLT_EXCLUDES(mu_);
  std::string version(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  bool freshIP(const std::string& id, const std::string& ip) const CUEBOLT_EXCLUDES(mu_);
  bool online(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  std::vector<std::string> onlineIDs() const CUEBOLT_EXCLUDES(mu_);
  std::string name(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  void setName(const std::string& id, const std::string& name) CUEBOLT_EXCLUDES(mu_);
  // Drops peers silent for more than 1 h and addresses silent for more than
  // 10 min (a peer keeps at least one).
  void prune() CUEBOLT_EXCLUDES(mu_);
  std::vector<PeerView> views(const std::vector<std::string>& excluded) const CUEBOLT_EXCLUDES(mu_);

  // Links of a peer and the route over one kind (links.cpp).
  std::vector<LinkView> links(const std::string& id) const CUEBOLT_EXCLUDES(mu_);
  std::optional<Route> routeTo(const std::string& id, const std::string& kind) const CUEBOLT_EXCLUDES(mu_);

  int64_t now() const { return now_(); }

  // Whether ip (no zone; IPv4 as dotted text) is an address a peer is known at.
  bool knownAddress(const std::string& ip) const CUEBOLT_EXCLUDES(mu_);

 private:
  Peer& touchLocked(const netx::Announce& a, int64_t now) CUEBOLT_REQUIRES(mu_);
  // seen() under the lock; true when the change hook is due.
  bool seenLocked(const netx::Announce& a, const std::string& key, const netx::Iface& via, bool found)
      CUEBOLT_REQUIRES(mu_);
  // touch, then the address ip with its kind and own IP, seen now, and the round trip.
  Peer& reachedLocked(const std::string& ip, const std::string& kind, Duration rtt, const netx::Announce& a,
                      const std::string& localIP) CUEBOLT_REQUIRES(mu_);
  void setList(const std::vector<std::string>& list, bool internal);
  void notify() const {
    if (changed_) changed_();
  }
  // Tells the restart hook of the restarts noted since, then the change hook when
  // due; called without the lock.
  void after(bool due) CUEBOLT_EXCLUDES(mu_);

  const std::function<void()> changed_;
  std::function<void(const std::string&)> restarted_;
  const NowFn now_;
  mutable Mutex mu_;
  std::map<std::string, Peer> m_ CUEBOLT_GUARDED_BY(mu_);
  // Ids of peers heard to have restarted, not yet told to the restart hook.
  std::vector<std::string> restarts_ CUEBOLT_GUARDED_BY(mu_);
  std::map<std::string, ManualView> manual_ CUEBOLT_GUARDED_BY(mu_);
};

// The fallback display name of a node id the table does not name.
std::string fallbackName(const std::string& id);

}  // namespace cuebolt::node
