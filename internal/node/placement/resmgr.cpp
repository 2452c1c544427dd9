// The Resolume manager: construction and wiring, the online loop, the online
// state and its signal, host switching, the status and settings changes.
#include "node/placement/resmgr.h"

#include "base/files.h"
#include "base/locks.h"
#include "base/text.h"
#include "netx/ifaces.h"
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/hub/hub.h"
#include "node/shares/shares.h"
#include "resolume/errors.h"

namespace cuebolt::node {

// Keeps the connection to Resolume and its published status. run repeats pass, which checks the
// hosts, asks for the product and hands the outcome to setOnline; a true return there marks the
// step from offline to online and starts a scan. Other threads read the state through online and
// status, or sleep in waitOnline until a generation count moves. Background work goes through go
// and is joined by stop. Hub notices and subscriber calls are made after mu_ is released.
Error notConnected() { return Error(ErrNotConnected, ErrNotConnected.name); }

namespace {

// The candidate hosts of a configuration, cleaned the way the client keeps them:
// trimmed, no empty entries, no repeats, "127.0.0.1" when none is left.
std::vector<std::string> resHosts(const Config& c) {
  // Order is preference: the main host comes first, and switched treats a move towards the front
  // of the list as an improvement.
  std::vector<std::string> all{c.resolumeHost};
  all.insert(all.end(), c.resolumeAlt.begin(), c.resolumeAlt.end());
  auto out = cleanList(all, all.size());
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

// The path map of a configuration: only an agentless node maps paths.
resolume::PathMap resMap(const Config& c) {
  if (!c.agentless) return {};
  // Files of a share are written and read here through its mount: the mount's folder
  // is a root of the share too, and comes first, as the one this computer opens.
  std::vector<std::string> local;
  for (const auto& root : c.shareLocal) {
    try {
      if (std::string disk = onDisk(root); disk != root) local.push_back(disk);
    } catch (const std::exception&) {
      // not mounted here (yet): the share is known by its own path only
    }
  }
  local.insert(local.end(), c.shareLocal.begin(), c.shareLocal.end());
  return {local, c.shareRemote};
}

std::string hostPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

ResMgr::ResMgr(Deps d) : d_(std::move(d)), c_("127.0.0.1", 8080) {
  Config cfg = d_.cfg.get();
  c_.setTargets(resHosts(cfg), cfg.resolumePort);
  auto pm = resMap(cfg);
  c_.setPathMap(pm.local, pm.remote);
  // Registered after the targets are set, so setting them here cannot call switched on a manager
  // that is still being constructed.
  c_.onSwitch([this](const std::string& o, const std::string& nw) { switched(o, nw); });
  st_.enabled = cfg.useResolume;
  st_.target = hostPort(cfg.resolumeHost, cfg.resolumePort);

  watcher_.c = &c_;
  watcher_.deck = &deck_;
  watcher_.onLoad = [this] { deckLoaded(); };
  watcher_.onChange = [this](const resolume::Change& ch) { deckChanged(ch); };
  watcher_.log = [this](const std::string& line) { d_.log.add(LogLevel::Info, line); };
  // Settings are read afresh on each call, so a change to them needs no new watcher setup.
  watcher_.enabled = [this] {
    Config c = d_.cfg.get();
    return c.useResolume && !c.noRealtime && online();
  };
  watcher_.time = time_;
}

ResMgr::~ResMgr() { stop(); }

void ResMgr::useClock(resolume::WaitClock* time) {
  time_ = time;
  // The watcher keeps its own pointer to the clock, so both have to be changed together.
  watcher_.time = time;
}

// Joining waits for the tasks to end by themselves. The node's context has to be cancelled first,
// or a task that is sleeping or scanning holds this call up.
void ResMgr::stop() {
  {
    // Wake every pending refresh timer so it sees the node's cancellation.
    MutexLock g(pendMu_);
    pendCv_.notify_all();
  }
  tasks_.joinAll();
}

// The task gets the node's context, not that of whoever started it, so it goes on after an item or
// request that triggered it has ended.
void ResMgr::go(const std::string& name, std::function<void(const Context&)> fn) {
  Context ctx = d_.tasks.ctx();
  tasks_.go([this, name, ctx, fn = std::move(fn)] { d_.tasks.guard(name, [&] { fn(ctx); }); });
}

// Nobody notifies this private condition variable; only the clock or the context ends the wait.
// The result is false when the context is done, even if the full time has passed. Zero or less
// does not sleep.
bool ResMgr::nap(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.done();
  Mutex m;
  std::condition_variable cv;
  UniqueLock lk(m);
  time_->waitFor(ctx, lk.native(), cv, d, [&] { return ctx.done(); });
  return !ctx.done();
}

bool ResMgr::online() const {
  ReaderLock g(mu_);
  // Both are needed: reconfigure can switch Resolume off while the last answer still has it
  // online.
  return st_.online && st_.enabled;
}

void ResMgr::onOnline(std::function<void()> fn) {
  MutexLock g(onlineMu_);
  onOnline_.push_back(std::move(fn));
}

void ResMgr::waitOnline(const Context& ctx) {
  for (;;) {
    uint64_t gen;
    {
      MutexLock g(onlineMu_);
      // Read before the online check. If it is 7 here and Resolume comes online right after the
      // check, setOnline makes it 8 and the wait below ends at once instead of sleeping through
      // the change.
      gen = onlineGen_;
    }
    if (online()) return;
    ctx.check();
    UniqueLock lk(onlineMu_);
    // The round bounds the wait because enabling Resolume in the settings also makes online() true
    // but does not move the generation.
    time_->waitFor(ctx, lk.native(), onlineCv_, timing.waitOnlineRound,
                   [&]() CUEBOLT_REQUIRES(onlineMu_) { return onlineGen_ != gen; });
  }
}

// Returns true only on the change from offline to online, so callers can start one scan per
// connection however often they report success. An empty product keeps the last known one.
bool ResMgr::setOnline(bool on, const std::string& product, const std::string& reason) {
  bool was;
  std::string target;
  {
    WriterLock g(mu_);
    was = st_.online;
    st_.online = on;
    if (!product.empty()) st_.product = product;
    st_.err = reason;
    target = st_.target;
  }
  if (!was && on) {
    d_.log.infof("đã kết nối {} tại {}", product, target);
    std::vector<std::function<void()>> subscribers;
    {
      MutexLock g(onlineMu_);
      ++onlineGen_;
      // Copied so that the subscribers run without onlineMu_ held and may themselves register or
      // wait.
      subscribers = onOnline_;
    }
    onlineCv_.notify_all();
    d_.hub.status();
    for (auto& fn : subscribers) fn();  // items whose file waited for Resolume go on
    return true;
  }
  if (was && !on) {
    d_.log.warnf("mất kết nối Resolume");
    watcher_.kick();
    {
      WriterLock g(mu_);
      // Otherwise firstScan could take a composition delivered over the lost connection for one
      // from the new connection and skip its scan.
      wsIndexed_ = false;
    }
    d_.hub.status();
  } else if (!was && !on && !reason.empty()) {
    d_.hub.statusQuiet();
  }
  return false;
}

bool ResMgr::probe(const Context& ctx) {
  resolume::Product p;
  try {
    p = c_.product(ctx.withTimeout(timing.probeLimit));
  } catch (...) {
    // A caller that gave up says nothing about Resolume.
    if (ctx.done()) return false;
    setOnline(false, "", "Resolume không phản hồi");
    return false;
  }
  if (setOnline(true, p.string(), "")) {
    go("rescan", [this](const Context& nctx) {
      if (!nap(nctx, timing.probeScanDelay)) return;
      try {
        scan(nctx);
      } catch (const Error&) {
        // shown in the index summary
      }
    });
  }
  return true;
}

void ResMgr::run(const Context& ctx) {
  for (;;) {
    // A default for the case where pass returns without choosing a period, as it does when the
    // context ends.
    Duration next = timing.passOffline;
    pass(ctx, next);
    if (!nap(ctx, next)) return;
  }
}

void ResMgr::pass(const Context& ctx, Duration& next) {
  Config cfg = d_.cfg.get();
  // A share mounted (or unmounted) since the last configuration brings its mount
  // folder into (or out of) the path map; Resolume's side stays as configured.
  if (auto pm = resMap(cfg), cur = c_.map(); pm.remote == cur.remote && pm.local != cur.local)
    c_.setPathMap(pm.local, pm.remote);
  if (!cfg.useResolume) {
    // An empty reason keeps a manager that was switched off on purpose from showing an error.
    setOnline(false, "", "");
    next = timing.passOffline;
    return;
  }
  // With a single host there is nothing to choose between. updateVia follows, so the status names
  // the host this check settled on.
  if (c_.hosts().first.size() >= 2) c_.check(ctx.withTimeout(timing.checkLimit));
  updateVia();
  resolume::Product p;
  try {
    p = c_.product(ctx.withTimeout(timing.productLimit));
  } catch (...) {
    if (ctx.done()) return;
    auto err = std::current_exception();
    std::string reason;
    // A 404 means a webserver did answer, so the message speaks of the version rather than of a
    // machine that is off.
    if (resolume::isStatus(err, {404})) {
      reason = "Webserver trả lỗi — cần Resolume 7.8 trở lên";
    } else if (cfg.agentless) {
      reason = "không kết nối được Resolume ở " + join(resHosts(cfg), ", ") +
               " — máy tắt, dây mạng rút, hoặc Resolume chưa bật Webserver";
    } else {
      reason = "Resolume chưa bật hoặc chưa bật Webserver (Preferences › Webserver)";
    }
    setOnline(false, "", reason);
    next = timing.passOffline;
    return;
  }
  if (setOnline(true, p.string(), "")) {
    bool noRealtime = cfg.noRealtime;
    go("resolume", [this, noRealtime](const Context& nctx) { firstScan(nctx, noRealtime); });
  }
  periodicRescan(ctx, cfg);
  next = timing.passOnline;
}

// Gives the websocket up to ten steps to deliver the composition, which saves a full scan. With
// realtime off it stops waiting at the third step and scans.
void ResMgr::firstScan(const Context& ctx, bool noRealtime) {
  for (int i = 1; i <= 10; ++i) {
    if (!nap(ctx, timing.firstScanStep)) return;
    bool delivered;
    {
      ReaderLock g(mu_);
      delivered = wsIndexed_;
    }
    if (deck_.live() && delivered) return;  // the websocket delivered the composition
    if (noRealtime && i >= 3) break;
  }
  try {
    scan(ctx);
  } catch (const Error& e) {
    if (!ctx.done()) d_.log.warnf("quét Resolume lỗi: {}", e.text());
  }
}

void ResMgr::periodicRescan(const Context&, const Config& c) {
  if (c.rescanMinutes < 1 || deck_.live()) return;
  bool due;
  {
    ReaderLock g(mu_);
    // An index time of 0 means nothing has been indexed since the start or since reconfigure
    // cleared it, which is left to the first scan. With rescanMinutes at 5, a scan 6 minutes old
    // is due.
    due = st_.index.at > 0 && now() - lastScan_ > std::chrono::minutes(c.rescanMinutes);
  }
  if (!due || !idleForScan()) return;
  go("rescan", [this](const Context& nctx) {
    try {
      scan(nctx);
    } catch (const Error&) {
      // shown in the index summary
    }
  });
}

bool ResMgr::idleForScan() {
  // Only a look at whether a replacement or undo step is running. The lock is released at once, so
  // a step may still begin while the scan runs.
  if (!d_.applyMu.try_lock()) return false;
  d_.applyMu.unlock();
  return true;
}

void ResMgr::switched(const std::string& oldHost, const std::string& newHost) {
  updateVia();
  std::string via;
  {
    ReaderLock g(mu_);
    via = st_.via;
  }
  auto [hosts, cur] = c_.hosts();
  auto pos = std::find(hosts.begin(), hosts.end(), oldHost);
  // With hosts A and B, going from B at position 1 to A at position 0 is better and logged as
  // information; A to B is a warning. An old host no longer in the list never counts as better.
  bool better = pos != hosts.end() && (pos - hosts.begin()) > cur;
  std::string label = netx::kindLabel(via);
  if (better) {
    d_.log.infof("đường tới Resolume tốt hơn đã có lại: {} → {} ({})", oldHost, newHost, label);
  } else {
    d_.log.warnf("đổi đường tới Resolume: {} → {} ({})", oldHost, newHost, label);
  }
  watcher_.kick();
  d_.hub.status();
}

void ResMgr::updateVia() {
  auto [host, port] = c_.target();
  auto hosts = c_.hosts().first;
  std::string kind;
  std::string bare = host;
  // An IPv6 host is written in brackets for use with a port, but the parser gets the bare address:
  // "[fe80::1]" becomes "fe80::1". Host names and loopback addresses leave the kind empty.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto ip = netx::IPAddr::parse(bare); ip && !ip->isLoopback()) {
    auto local = netx::localFor(d_.ifaces.ifaces(), *ip);
    kind = local ? local->kind : std::string(netx::kKindOther);
  }
  WriterLock g(mu_);
  st_.via = kind;
  st_.viaIP = host;
  st_.hosts = hosts.size() >= 2 ? hosts : std::vector<std::string>{};
  st_.target = hostPort(host, port);
}

ResStatus ResMgr::status() const {
  ResStatus s;
  {
    ReaderLock g(mu_);
    // Only the stored part is copied under the lock; the counters are read afterwards and can be
    // slightly newer than the rest.
    s = st_;
  }
  auto& stats = c_.stats();
  s.requests = stats.requests.load();
  s.lastMs = stats.lastMs.load();
  s.maxMs = stats.maxMs.load();
  s.rt = watcher_.stats();
  return s;
}

void ResMgr::reconfigure(const Config& c) {
  // Both sides cleaned alike: a list that differs only in spaces, empty entries or
  // repeats is the same list and must not take Resolume offline.
  auto hosts = resHosts(c);
  auto [curHosts, cur] = c_.hosts();
  int curPort = c_.target().second;
  if (join(curHosts, ",") != join(hosts, ",") || curPort != c.resolumePort) {
    c_.setTargets(hosts, c.resolumePort);
    {
      WriterLock g(mu_);
      // Set directly, without setOnline, so the next successful pass counts as a new connection
      // and starts a first scan against the new target.
      st_.online = false;
      ix_.reset();
      ixStale_ = false;
      // A freshIndex build still running on the old cells then no longer matches and is not stored
      // as the current index.
      ++slotsVer_;
      slots_.clear();
      changed_.clear();
      byID_.clear();
      st_.index = IndexInfo{};
      wsIndexed_ = false;
    }
    watcher_.kick();
  }
  auto pm = resMap(c);
  auto curMap = c_.map();
  if (join(curMap.local, "\n") != join(pm.local, "\n") || curMap.remote != pm.remote) {
    c_.setPathMap(pm.local, pm.remote);
    // A change on the local side alone, such as a share being mounted, keeps the index; only a new
    // remote root discards the cells.
    if (curMap.remote != pm.remote) {
      {
        WriterLock g(mu_);
        ix_.reset();
        ixStale_ = false;
        ++slotsVer_;
        slots_.clear();
        changed_.clear();
        byID_.clear();
      }
      // A live deck is refilled through the watcher, otherwise a scan does it. When offline
      // neither is started, since coming online brings its own scan.
      if (deck_.live()) {
        watcher_.kick();
      } else if (online()) {
        go("rescan", [this](const Context& nctx) {
          try {
            scan(nctx);
          } catch (const Error&) {
          }
        });
      }
    }
  }
  {
    WriterLock g(mu_);
    // Switching Resolume off takes effect here at once: online() turns false without waiting for
    // the next pass.
    st_.enabled = c.useResolume;
  }
  updateVia();
  d_.hub.status();
}

void ResMgr::kickWatcher() { watcher_.kick(); }

void ResMgr::runWatcher(const Context& ctx) { watcher_.run(ctx); }

bool ResMgr::samePath(std::string_view a, std::string_view b) const { return c_.samePath(a, b); }

}  // namespace cuebolt::node
