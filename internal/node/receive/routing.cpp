/*
 * Decides which addresses this node downloads a job's files from, and makes running downloads
 * follow when that changes. A route comes in through setRoute, pushed by the origin or fetched by
 * pullRoute; if it differs from the stored one it is written to the job record first, and then the
 * downloads registered in RouteKicks are cancelled. The target functions work only on what they
 * are handed, and the Receiver methods feed them the peer table, the interfaces and the
 * own-address table. AddrWatch signals downloads whose receiving address has left this machine.
 */
#include "node/receive/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/locks.h"
#include "base/text.h"
#include "netx/addr.h"
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/common/phases.h"
#include "node/hub/hub.h"
#include "node/peers/links.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/peers/reach.h"
#include "node/receive/receiver.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"

namespace cuebolt::node {

// The token tells registrations of one file apart: when token 1 is replaced by token 2, the first
// remover finds 2 and leaves the entry alone. The remover takes mu_ and uses this record, so it
// must neither run inside a cancel function nor outlive the record.
std::function<void()> RouteKicks::watch(const std::string& job, int64_t idx, Cancel cancel) {
  MutexLock g(mu_);
  uint64_t token = ++next_;
  m_[job][idx] = Watch{token, std::move(cancel)};
  return [this, job, idx, token] {
    MutexLock g(mu_);
    auto j = m_.find(job);
    if (j == m_.end()) return;
    auto f = j->second.find(idx);
    // A newer registration of the same file stays.
    if (f != j->second.end() && f->second.token == token) j->second.erase(f);
    if (j->second.empty()) m_.erase(j);
  };
}

// Cancel functions run under mu_, so one that called watch or a remover would deadlock. Entries
// stay after a kick, and a second kick signals them again until their removers run.
void RouteKicks::kick(const std::string& job) {
  MutexLock g(mu_);
  auto j = m_.find(job);
  if (j == m_.end()) return;
  for (auto& [idx, w] : j->second)
    if (w.cancel) w.cancel();
}

size_t RouteKicks::watched(const std::string& job) const {
  MutexLock g(mu_);
  auto j = m_.find(job);
  return j == m_.end() ? 0 : j->second.size();
}

// The address is looked up in its parsed, normalised form, so the table's keys must be written by
// the same string(). An address that was just lost can still count as own for up to 1 s. `list`
// runs under mu_ and must not call back into this record.
std::pair<int, bool> RouteKicks::own(const std::string& addr, const std::function<AddrTable()>& list) {
  auto ip = netx::IPAddr::parse(addr);
  if (!ip) return {0, false};
  // Interface lists leave the loopback interface out, yet its addresses belong to
  // this machine for as long as it runs.
  if (ip->isLoopback()) return {0, true};
  MutexLock g(mu_);
  auto now = Clock::now();
  if (!addrs_ || now - addrsAt_ > 1s) {
    addrs_ = list();
    addrsAt_ = now;
  }
  auto it = addrs_->find(ip->string());
  if (it == addrs_->end()) return {0, false};
  return {it->second, true};
}

// A refusal leaves the recorded time alone: after a pull at 0 s, a call at 4 s is refused and one
// at 5 s may go.
bool RouteKicks::mayPull(const std::string& job, Clock::time_point now) {
  MutexLock g(mu_);
  auto it = pulled_.find(job);
  if (it != pulled_.end() && now - it->second < 5s) return false;
  pulled_[job] = now;
  // Keeps the table from growing with every job ever pulled. Entries over 60 s old are long past
  // the 5 s limit, so dropping them lets no pull go early.
  if (pulled_.size() > 500) {
    for (auto p = pulled_.begin(); p != pulled_.end();) {
      if (now - p->second > 60s)
        p = pulled_.erase(p);
      else
        ++p;
    }
  }
  return true;
}

AddrWatch::AddrWatch(Own own, Duration period) : own_(std::move(own)), period_(period) {}

AddrWatch::~AddrWatch() { stop(); }

std::function<void()> AddrWatch::watch(const std::string& addr, std::function<void()> lost) {
  if (auto ip = netx::IPAddr::parse(addr); ip && ip->isLoopback()) return [] {};
  MutexLock g(mu_);
  if (stopped_) return [] {};
  // Tokens are not reused, so a remover called after its watch has ended erases nothing.
  const uint64_t token = ++next_;
  watches_[token] = Watch{addr, std::move(lost)};
  if (!thread_.joinable()) {
    ++started_;
    thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return [this, token] {
    MutexLock g(mu_);
    watches_.erase(token);
  };
}

void AddrWatch::stop() {
  std::thread t;
  {
    MutexLock g(mu_);
    stopped_ = true;
    watches_.clear();
    // The thread is moved out so that the join happens without mu_, which run() needs in order to
    // see stopped_. A later call, such as the destructor's, finds nothing to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

int AddrWatch::threadsStarted() const {
  MutexLock g(mu_);
  return started_;
}

void AddrWatch::run() {
  UniqueLock lk(mu_);
  for (;;) {
    // Idle while nothing is watched; else one look a period.
    cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return stopped_ || !watches_.empty(); });
    if (stopped_) return;
    // Only stopped_ ends this wait early; a watch added meanwhile is first looked at when the
    // current period is over.
    if (cv_.wait_for(lk.native(), period_, [&]() CUEBOLT_REQUIRES(mu_) { return stopped_; })) return;
    // A set, so a hundred downloads on one address cost one check.
    std::set<std::string> addrs;
    for (const auto& [token, w] : watches_) addrs.insert(w.addr);
    lk.unlock();
    std::set<std::string> gone;
    for (const auto& a : addrs)
      if (!own_(a)) gone.insert(a);
    lk.lock();
    // Watches may have come or gone during the unlocked check, so the map is walked afresh. After
    // a stop it is empty, and no lost function is called.
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (!gone.count(it->second.addr)) {
        ++it;
        continue;
      }
      it->second.lost();
      it = watches_.erase(it);
    }
  }
}

namespace {

// Adds a target unless its base is already listed.
void addTarget(std::vector<Target>& out, const std::string& addr, int port, const std::string& kind,
               const std::string& local) {
  Target t;
  t.base = "http://" + netx::urlHost(addr, port);
  // The first entry keeps its kind and local address; a later one with the same base is dropped
  // even if those differ.
  for (const auto& o : out)
    if (o.base == t.base) return;
  t.local = local;
  t.kind = kind;
  t.ip = stripZone(addr);
  out.push_back(std::move(t));
}

// The local interface whose subnet holds addr (IPv4 only).
std::optional<netx::Iface> holderOf(const std::vector<netx::Iface>& ifaces, const std::string& addr) {
  auto ip = netx::IPAddr::parse(stripZone(addr));
  if (!ip) return std::nullopt;
  return netx::localFor(ifaces, *ip);
}

}  // namespace

// The flag is false only when `to` is not an own address. A usable route can still give an empty
// list, so callers must check both.
std::pair<std::vector<Target>, bool> targetsAlong(const Route& r, const Job& job, const TargetWorld& w) {
  std::vector<Target> out;
  const int port = static_cast<int>(job.origin.port);
  int zone = 0;
  std::string bind;
  if (!r.to.empty()) {
    auto z = w.ownZone(r.to);
    if (!z) return {{}, false};
    zone = *z;
    if (!netx::isIPv6(r.to)) bind = r.to;  // an IPv6 `to` binds through its zone
  }
  if (!r.from.empty() && w.originAt && w.originAt(r.from)) {
    std::string from = r.from;
    // Zone 0 means the own address has none. With zone 3, `from` becomes from%3, which names the
    // interface to go out on.
    if (netx::isIPv6(from) && zone > 0) from = fmt::format("{}%{}", from, zone);
    addTarget(out, from, port, r.kind, bind);
  }
  if (!r.to.empty()) {
    for (const auto& a : w.seenVia(r.to)) addTarget(out, a, port, r.kind, bind);
    // The origin's own list is a last resort, used when neither `from` nor the peer table gave a
    // target, and only for addresses in the subnet of the interface that holds `to`.
    if (out.empty()) {
      for (const auto& a : job.origin.addrs) {
        auto holder = holderOf(w.ifaces, a);
        if (holder && holder->ip.string() == r.to) addTarget(out, a, port, r.kind, bind);
      }
    }
  }
  return {out, true};
}

// Nothing is bound to a local address here, so the system picks the way out. Listed addresses
// outside the local subnets are taken; those inside them are used only if the list would otherwise
// be empty.
std::vector<Target> looseTargetsOf(const Route& r, const Job& job, const std::vector<netx::Iface>& ifaces,
                                   const std::function<bool(const std::string&)>& originAt) {
  std::vector<Target> out;
  const int port = static_cast<int>(job.origin.port);
  if (!r.from.empty() && originAt && originAt(r.from)) addTarget(out, r.from, port, r.kind, "");
  for (const auto& a : job.origin.addrs)
    if (!holderOf(ifaces, a)) addTarget(out, a, port, r.kind, "");
  if (out.empty())
    for (const auto& a : job.origin.addrs) addTarget(out, a, port, r.kind, "");
  return out;
}

bool originKnownAt(const Job& job, const std::vector<std::string>& known, const std::string& addr) {
  const std::string bare = stripZone(addr);
  // Without this, an empty address would match an empty entry in either list.
  if (bare.empty()) return false;
  auto same = [&](const std::string& a) { return stripZone(a) == bare; };
  return std::any_of(known.begin(), known.end(), same) ||
         std::any_of(job.origin.addrs.begin(), job.origin.addrs.end(), same);
}

Route withOwnShare(Route r, const std::vector<std::string>& shares) {
  if (!r.share.empty() && std::find(shares.begin(), shares.end(), r.share) == shares.end()) r.share.clear();
  return r;
}

// ---- the receiver's operations ----

bool Receiver::setRoute(const std::string& job, const std::string& sender, const Route& routeIn) {
  const std::string self = ownId();
  // Done before the comparison below, so the same route pushed again with a foreign share equals
  // the stored one and restarts nothing.
  const Route route = withOwnShare(routeIn, s_.cfg.get().shareLocal);
  bool accepted = false, changed = false;
  s_.store.with(job, [&](JobRec& r) {
    // An empty sender skips this check, so it is only for a route this node asked the origin for
    // itself.
    if (!sender.empty() && sender != r.job.origin.id) return;
    accepted = true;
    auto it = r.job.routes.find(self);
    if (it == r.job.routes.end() || !(it->second == route)) {
      r.job.routes[self] = route;
      changed = true;
    }
  });
  // Runs after the store call, so the new route is already stored when the cancelled downloads
  // start over. An unchanged route is accepted without disturbing them.
  if (changed) {
    s_.log.infof("nhận tiếp qua {}", netx::kindLabel(route.kind));
    s_.hub.job(job);
    kickRoute(job);
  }
  return accepted;
}

void Receiver::pullRoute(const Context& ctx, const Job& job) {
  Context c = ctx.withTimeout(6s);
  bool ok = false;
  Route route;
  try {
    s_.client.peerCall(c, job.origin.id, "GET", "/api/v1/route/" + job.id, std::nullopt, 5s,
                       [&](const std::string& body) {
                         Json j = parseJSON(body);
                         field(j, "ok", ok);
                         field(j, "route", route);
                       });
  } catch (const std::exception&) {
    return;  // the route stays; the next pull is at least 5 s later
  }
  // Without an "ok" in the answer the stored route stays.
  if (ok) setRoute(job.id, "", route);
}

void Receiver::pullRouteSoon(const Context& ctx, const Job& job) {
  // The 5 s start when the pull is allowed, so a failed one counts too.
  if (!kicks_->mayPull(job.id, Clock::now())) return;
  pullRoute(ctx, job);
}

std::function<void()> Receiver::watchRoute(const std::string& job, int64_t idx, std::function<void()> cancel) {
  return kicks_->watch(job, idx, std::move(cancel));
}

void Receiver::kickRoute(const std::string& job) { kicks_->kick(job); }

std::pair<int, bool> Receiver::localAddr(const std::string& addr) {
  return kicks_->own(addr, [this] {
    // Runs under the lock of kicks_, so nothing here may call back into it. Link-local IPv6
    // addresses carry their interface index, the others 0.
    RouteKicks::AddrTable t;
    for (const auto& i : s_.reach.ifaces()) t[i.ip.string()] = 0;
    for (const auto& i : netx::listLL6(false)) t[i.ip.string()] = i.index;
    return t;
  });
}

void Receiver::waitFor(const std::string& job, int64_t idx, const std::string& kind, const std::string& msg) {
  // A wait that calls this on every pass would otherwise set the same state again and again.
  auto it = s_.store.getItem(job, ownId(), idx);
  if (it && it->phase == phases::kDownloading && it->wait && it->link == kind && it->msg == msg && it->speed == 0)
    return;
  st_.setSelf(job, idx, [&](Item& i) {
    i.phase = phases::kDownloading;
    i.speed = 0;
    i.wait = true;
    i.link = kind;
    i.msg = msg;
  });
}

std::pair<std::vector<Target>, bool> Receiver::routeTargets(const Route& r, const Job& job) {
  TargetWorld w;
  w.ownZone = [this](const std::string& a) -> std::optional<int> {
    auto [zone, own] = localAddr(a);
    if (!own) return std::nullopt;
    return zone;
  };
  w.seenVia = [this, &job](const std::string& ownIP) { return s_.peers.addrsVia(job.origin.id, ownIP); };
  w.ifaces = s_.reach.ifaces();
  w.originAt = originAtFor(job);
  return targetsAlong(r, job, w);
}

std::vector<Target> Receiver::looseTargets(const Route& r, const Job& job) {
  return looseTargetsOf(r, job, s_.reach.ifaces(), originAtFor(job));
}

std::function<bool(const std::string&)> Receiver::originAtFor(const Job& job) {
  // The peer table is read once, here; addresses learnt later count only for the next function
  // made.
  std::vector<std::string> known;
  for (const auto& t : s_.peers.targets(job.origin.id)) known.push_back(t.ip);
  // Used while the job it refers to is in hand, never kept.
  return [&job, known = std::move(known)](const std::string& a) { return originKnownAt(job, known, a); };
}

}  // namespace cuebolt::node
