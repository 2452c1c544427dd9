/*
 * Builds a node, runs it and takes it down. New loads the configuration and wires the services
 * together; Start binds a port, makes a new lifetime context, starts the HTTP thread and then the
 * background tasks, while an embedded node takes a shorter path on loopback. Tasks share ctx_, and
 * tasksMu_ guards the lists that hold their threads. Stop cancels ctx_ before joining them and
 * saves the store only once they have ended. explain turns exceptions into user texts, with a hint
 * when access was refused.
 */
#include "node/node.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/httpd.h"
#include "base/text.h"
#include "netx/announce.h"
#include "node/config.h"
#include "node/freespace.h"
#include "node/hashcache.h"
#include "node/hub.h"
#include "node/lan.h"
#include "node/landenv.h"
#include "node/log.h"
#include "node/peerclient.h"
#include "node/routing.h"
#include "node/peers.h"
#include "node/probes.h"
#include "node/resmgr.h"
#include "node/status.h"
#include "node/standins.h"
#include "node/watchnode.h"
#include "node/store.h"
#include "node/views.h"
#include "transfer/limiter.h"
#include "sys/folders.h"
#include "sys/host.h"

namespace cuebolt::node {

const char* systemName() { return "Linux"; }

// A function-local static, made on the first call and shared by each node in the process. With a
// gate per node, two nodes could run 16 sends at once.
Gate& sendGate() {
  static Gate gate(8);
  return gate;
}

std::unique_ptr<Node> Node::New(const std::string& dirIn, bool echo, int port, bool embedded) {
  std::string dir = dirIn.empty() ? sys::ConfigDir() : dirIn;
  auto cfg = LoadConfig(dir);
  if (port > 0) cfg->Update([port](Config& c) { c.httpPort = port; });
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Node> n(new Node());
  n->embedded_ = embedded;
  n->dir_ = dir;
  n->cfg_ = std::move(cfg);
  n->log_ = std::make_unique<Logger>(dir, echo);
  n->boot_ = nowMs();
  n->store_ = std::make_unique<Store>(dir);
  n->hashes_ = std::make_unique<HashCache>();
  n->kicks_ = std::make_unique<RouteKicks>();
  Config c = n->cfg_->Get();
  n->limiter_ = std::make_unique<transfer::Limiter>(c.speedLimitMBps);
  n->hubSrc_ = makeHubSource(*n);
  n->hub_ = std::make_unique<Hub>(*n->hubSrc_);
  n->log_->setOnNew([hub = n->hub_.get()] { hub->Logs(); });
  n->landingEnv_ = std::make_unique<LandingEnv>(*n->cfg_, *n->log_);
  n->landing_ = std::make_unique<Landing>(*n->landingEnv_);
  Node* np = n.get();
  n->own_ = std::make_unique<OwnItems>(
      *n->store_, [np] { return np->ID(); },
      [np](const ItemKey& key, const Item&) {
        np->hub_->Item(key.Job, key.Node, static_cast<int>(key.Idx));
        np->markDirty(key);
      });
  n->peers_ = std::make_unique<Peers>([hub = n->hub_.get()] { hub->Peers(); });
  n->peers_->SetManual(c.manualPeers);
  n->client_ = std::make_unique<PeerClient>(*n->cfg_, *n->peers_);
  n->probes_ = std::make_unique<Probes>(Probes::Deps{
      .cfg = *n->cfg_, .peers = *n->peers_, .client = *n->client_, .ifaces = [raw = n.get()] { return localIfaces(*raw); }});
  n->free_ = std::make_unique<FreeSpace>(sys::DiskFree);
  // The context is handed over as a function because Start replaces ctx_ after New has returned: a
  // copy taken here would not be the one that Stop cancels.
  n->res_ = std::make_unique<ResMgr>(ResMgr::Deps{
      .cfg = *n->cfg_,
      .log = *n->log_,
      .hub = *n->hub_,
      .applyMu = n->applyMu_,
      .ctx = [np] { return np->ctx_; },
      .guard = [np](const std::string& name, const std::function<void()>& body) { np->guard(name, body); },
      .ifaces = [np] { return localIfaces(*np); },
      .online = [np] { np->resolumeOnline(); }});
  n->watch_ = std::make_unique<WatchFolder>(*n);
  if (!embedded) n->remotes_ = std::make_unique<RemoteMgr>();
  return n;
}

Node::~Node() {
  // port_ leaves 0 only once a port is bound, so it tells a node that served, which gets the full
  // Stop, from one that was only built or whose Start found no port.
  if (!stopped_ && port_ > 0) Stop();
  ctx_.cancel();
  // A node that never served may still have started tasks (a job made on it hashes
  // and runs its items): they end before the members they use. There is no server,
  // run file or log line of a start to undo.
  if (!stopped_.exchange(true)) {
    joinTasks();
    running_.joinAll();
    res_->stop();
  }
}

std::string Node::ID() const { return cfg_->Get().nodeId; }

void Node::Start() {
  if (embedded_) {
    startEmbedded();
    return;
  }
  Config c = cfg_->Get();
  const bool quiet = sys::Quiet();
  http::Listener listener;
  std::string lastErr;
  bool bound = false;
  // Tries ten ports in a row: with httpPort 8000, 8000 to 8009. A port held by some other program
  // is passed over, but if a node answers on it the start is given up, so a second copy does not
  // settle on the next port.
  for (int p = c.httpPort; p <= c.httpPort + 9 && !bound; ++p) {
    try {
      // Dual-stack on all interfaces, or loopback only when told to stay quiet.
      listener = http::Listener::listen(quiet ? "127.0.0.1" : "::", p);
      bound = true;
      port_ = p;
    } catch (const Error& e) {
      if (IsRunningAt(p)) throw Error(ErrAlreadyRunning, "Cuebolt đang chạy rồi");
      lastErr = e.text();
    }
  }
  if (!bound) throw Error(fmt::format("không mở được cổng {}: {}", c.httpPort, lastErr));

  ctx_ = Context::background().child();
  log_->Infof("Cuebolt {} khởi động — máy {} ({}), cổng {}, nhóm {}", kVersion, quote(c.nodeName),
                          systemName(), port_.load(), quote(c.group));
  if (c.lowPriority) sys::LowerPriority();
  // A soft heap limit has no counterpart here; nothing to do.
  writeRunFile();
  serve(std::move(listener));
  lan_ = std::make_unique<LanLink>(*this);
  // Must come before startTasks, whose discovery task uses disc_ without a null check.
  disc_ = netx::Discovery::Create(*lan_, c.discoveryPort);
  startTasks(true);
  resumeAll();
  goSafe("remotes", [this] { remotes_->run(ctx_); });
  if (!quiet) goSafe("privacy", [this] { privacyLoop(); });
}

void Node::startEmbedded() {
  // Port 0 lets the system pick a free one, so the real number has to be read back from the
  // listener. No run file is written on this path, and Stop removes none.
  auto listener = http::Listener::listen("127.0.0.1", 0);
  port_ = listener.port();
  ctx_ = Context::background().child();
  serve(std::move(listener));
  startTasks(false);
  resumeAll();
}

void Node::serve(http::Listener l) {
  http::ServerOptions o;
  o.headerTimeout = 10s;
  o.idleTimeout = 90s;
  o.maxHeaderBytes = 65536;
  o.errorLog = [](const std::string& s) { fmt::print(stderr, "{}\n", s); };
  srv_ = std::make_unique<http::Server>(routes(), o);
  // The thread owns the listener, and the lambda is mutable so that it can move it on. Exceptions
  // are caught here because one leaving a std::thread would end the program; ErrServerClosed is
  // the normal result of a shutdown and is not logged.
  serveThread_ = std::thread([this, l = std::move(l)]() mutable {
    try {
      srv_->serve(std::move(l));
    } catch (const Error& e) {
      if (!e.is(http::ErrServerClosed)) log_->Errorf("HTTP server dừng: {}", e.text());
    } catch (const std::exception& e) {
      log_->Errorf("HTTP server dừng: {}", e.what());
    }
  });
}

// An embedded node passes false and so runs without discovery, pings and the watch folder. Quiet
// mode drops discovery as well, even on a host.
void Node::startTasks(bool host) {
  // The deck task joins this list when its subsystem arrives.
  if (host && !sys::Quiet()) goSafe("discovery", [this] { disc_->Run(ctx_); });
  goSafe("hub", [this] { hub_->run(ctx_); });
  goSafe("resolume", [this] { res_->run(ctx_); });
  goSafe("deck", [this] { res_->runWatcher(ctx_); });
  goSafe("save", [this] { saveLoop(); });
  goSafe("manual", [this] { probes_->manualLoop(ctx_); });
  goSafe("sync", [this] { syncLoop(); });
  if (host) goSafe("ping", [this] { probes_->pingLoop(ctx_); });
  if (host) goSafe("watch", [this] { watch_->run(ctx_); });
}

void Node::kickDiscovery() {
  if (disc_) disc_->Kick();
}

uint64_t Node::freeSpace(const std::string& folder) { return free_->get(folder); }

std::vector<std::string> Node::blocked() const {
  std::lock_guard g(privMu_);
  return blocked_;
}

void Node::setSpeedLimit(int64_t mbps) { limiter_->SetMBps(mbps); }

void Node::logFault(const std::string& name, const std::string& what) {
  log_->Errorf("lỗi nội bộ ({}): {}\n{}", name, what, stackTrace());
}


// A normal return ends the task, while an exception is logged and fn runs again from its top after
// a second. Locals are lost on the way: a restarted saveLoop sets its timers afresh and queues
// another staging clean.
void Node::goSafe(const std::string& name, std::function<void()> fn) {
  std::lock_guard g(tasksMu_);
  tasks_.emplace_back([this, name, fn = std::move(fn)] {
    for (;;) {
      try {
        fn();
        return;
      } catch (...) {
        logFault(name, errorText(std::current_exception()));
      }
      if (!ctx_.sleep(1s)) return;
    }
  });
}

void Node::guard(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    logFault(name, errorText(std::current_exception()));
  }
}

void Node::goGuarded(const std::string& name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> ended;
  {
    std::lock_guard g(tasksMu_);
    // Stop cancels before it takes the task list: a task asked for after that would
    // never be joined.
    if (ctx_.done()) return;
    // One-off tasks are started all the time (offers, hashing, pushes): join those
    // that have ended, so a long-running node does not collect them.
    for (size_t i = 0; i < oneOffs_.size();) {
      if (oneOffs_[i].second->load()) {
        ended.push_back(std::move(oneOffs_[i].first));
        // The last entry fills the gap, so i stays put to look at it next. The thread was moved
        // out first because assigning over a joinable std::thread ends the program.
        oneOffs_[i] = std::move(oneOffs_.back());
        oneOffs_.pop_back();
      } else {
        ++i;
      }
    }
    oneOffs_.emplace_back(std::thread([this, name, fn = std::move(fn), done] {
                            // guard catches what fn throws, so the flag is set after a fault too
                            // and the thread can still be collected.
                            guard(name, fn);
                            done->store(true);
                          }),
                          done);
  }
  // Joined after tasksMu_ is released, so other callers are not held up. These threads have
  // already set their flag and have next to nothing left to do.
  for (auto& t : ended) t.join();
}

void Node::saveLoop() {
  // Cleaning walks the staging folder, which may be large or slow: it runs beside
  // the saves, never in their way.
  goGuarded("staging", [this] { cleanStaging(); });
  auto lastClean = Clock::now();
  auto nextSave = Clock::now() + 2s;
  auto nextPrune = Clock::now() + 5min;
  for (;;) {
    auto wake = std::min(nextSave, nextPrune);
    // Returns without a last save when the node stops; Stop does that itself after the tasks are
    // joined.
    if (!ctx_.sleep(wake - Clock::now())) return;
    auto now = Clock::now();
    if (now >= nextSave) {
      // Counted from now and not from the missed time, so a pass that comes 10 s late is followed
      // by one save, not five.
      nextSave = now + 2s;
      saveStore();
    }
    if (now >= nextPrune) {
      nextPrune = now + 5min;
      peers_->Prune();
      // Looked at only on a prune, so a clean starts up to about five minutes after the six hours
      // are over. The one at the start of the loop counts as the first.
      if (now - lastClean > 6h) {
        lastClean = now;
        goGuarded("staging", [this] { cleanStaging(); });
      }
    }
  }
}

// A failed save is only a warning: the loop calls this again two seconds later, and a stop goes on
// to its remaining steps.
void Node::saveStore() {
  try {
    store_->Save();
  } catch (const std::exception& e) {
    log_->Warnf("không lưu được lịch sử: {}", errorText(e));
  }
}

void Node::privacyLoop() {
  // Linux keeps no folders from a program the way some systems' privacy settings
  // do: the list stays empty, as the status shows.
  if (!ctx_.sleep(2s)) return;
  do {
    // The guard ends with the loop body, before the condition sleeps, so blocked() never waits out
    // the five minutes.
    std::lock_guard g(privMu_);
    blocked_.clear();
  } while (ctx_.sleep(5min));
}

netx::Announce Node::announce() const {
  Config c = cfg_->Get();
  netx::Announce a;
  a.App = netx::kAppID;
  a.ID = c.nodeId;
  a.Name = c.nodeName;
  a.G = c.group;
  a.Port = port_;
  a.OS = c.agentless ? "Resolume" : systemName();
  a.Ver = kVersion;
  a.Boot = boot_;
  // Receiving and using Resolume are separate settings. With receive on and useResolume off, Recv
  // is false, Keep is true and Res is "none"; "off" means that Resolume is wanted but not online.
  a.Recv = c.receive && c.useResolume;
  a.Res = !c.useResolume ? "none" : (res_->Online() ? "ok" : "off");
  a.Lock = c.locked;
  a.Keep = c.receive;
  a.AL = c.agentless;
  if (c.agentless) {
    auto st = res_->Status();
    a.Via = st.via;
    a.ViaIP = st.viaIP;
  }
  return a;
}

// Needs port_ to be set, so Start calls it after binding. Mode 0600 lets only the owner read or
// write the file, and a failed write is ignored so that it cannot stop the node from starting.
void Node::writeRunFile() const {
  OJson j;
  j["boot"] = boot_;
  j["id"] = ID();
  j["pid"] = static_cast<int64_t>(::getpid());
  j["port"] = port_.load();
  try {
    writeFileAtomic(std::filesystem::path(dir_) / "run.json", dumpJSON(j), 0600);
  } catch (...) {
  }
}

void Node::Stop() {
  // The exchange lets one caller through, even when two threads stop the node at once; the other
  // returns at once, perhaps before the work is done.
  if (stopped_.exchange(true)) return;
  if (remotes_) remotes_->stopAll();
  ctx_.cancel();
  if (srv_) srv_->shutdown(2s);
  if (serveThread_.joinable()) serveThread_.join();
  // Tasks and running items end before res_ is stopped, because they use it, and the save comes
  // after that to catch their last changes. The log closes last since the steps before it may
  // still write to it.
  joinTasks();
  running_.joinAll();
  res_->stop();
  saveStore();
  if (!embedded_) {
    log_->Infof("Cuebolt đã dừng");
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(dir_) / "run.json", ec);
  }
  log_->Close();
}

void Node::joinTasks() {
  // A task may start another while it ends: join until none is left.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      // The lists are emptied under the lock but joined outside it: a task that calls goGuarded
      // while ending needs tasksMu_, and joining with it held would block both for good.
      std::lock_guard g(tasksMu_);
      tasks.swap(tasks_);
      for (auto& [t, done] : oneOffs_) tasks.push_back(std::move(t));
      oneOffs_.clear();
    }
    if (tasks.empty()) break;
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }
}

std::string explain(const std::exception& e) {
  std::string text = errorText(e);
  bool denied = false;
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    denied = se->code() == std::errc::permission_denied || se->code() == std::errc::operation_not_permitted;
  }
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    denied = denied || fe->code() == std::errc::permission_denied || fe->code() == std::errc::operation_not_permitted;
  }
  if (auto* err = dynamic_cast<const Error*>(&e); err && err->cause()) {
    try {
      std::rethrow_exception(err->cause());
    } catch (const std::exception& inner) {
      // The cause is explained by the same function, so a text that differs from the plain one
      // means the hint was added further down. An Error wrapping a permission_denied system_error
      // thus gets the hint once, after its own outer text.
      denied = denied || explain(inner) != errorText(inner);
    } catch (...) {
    }
  }
  // Errors that carry only the system's text still say what happened.
  for (const char* word : {"Permission denied", "Operation not permitted", "Access is denied", "access denied"})
    denied = denied || text.find(word) != std::string::npos;
  if (!denied) return text;
  return text + " — hệ điều hành không cho Cuebolt mở file / thư mục này (kiểm tra quyền của thư mục)";
}

std::string explain(const std::exception_ptr& e) {
  // Rethrowing a null pointer is undefined behaviour, so no error gives an empty text.
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return explain(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace cuebolt::node
