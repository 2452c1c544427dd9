#include "node/core/node.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/httpd.h"
#include "base/locks.h"
#include "base/text.h"
#include "netx/announce.h"
#include "netx/ifaces.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/api/status.h"
#include "node/api/views.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/common/version.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/jobs/watchnode.h"
#include "node/peers/lan.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/peers/probes.h"
#include "node/peers/reach.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/receive/freespace.h"
#include "node/receive/receiver.h"
#include "node/remote/manager.h"
#include "node/shares/shares.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "sys/autostart.h"
#include "sys/folders.h"
#include "sys/host.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "transfer/limiter.h"

namespace cuebolt::node {

namespace {

// An embedded node as the agentless-machine manager drives it.
class EmbeddedAdapter final : public EmbeddedNode {
 public:
  explicit EmbeddedAdapter(std::unique_ptr<Node> n) : n_(std::move(n)) {}
  ConfigStore& cfg() override { return n_->cfg(); }
  Logger& log() override { return n_->log(); }
  ResMgr& res() override { return n_->res(); }
  Peers& peers() override { return n_->peers(); }
  void setSpeedLimit(int64_t mbps) override { n_->setSpeedLimit(mbps); }
  void start() override { n_->start(); }
  void stop() override { n_->stop(); }
  int port() const override { return n_->port(); }
  netx::Announce announce() const override { return n_->announce(); }

 private:
  std::unique_ptr<Node> n_;
};

}  // namespace

std::unique_ptr<Node> Node::create(const std::string& dirIn, bool echo, int port, bool embedded,
                                   std::function<void(const std::string& root)> onShareRoot) {
  std::string dir = dirIn.empty() ? sys::configDir() : dirIn;
  // The folder's UTF-8 name as the system's path: on Windows a plain string would be
  // read in the code page, and a name outside it would lead to another folder.
  const std::filesystem::path dirPath = sys::pathFromUtf8(dir);
  auto cfg = loadConfig(dirPath);
  if (port > 0) cfg->update([port](Config& c) { c.httpPort = port; });
  std::unique_ptr<Node> n(new Node());
  n->embedded_ = embedded;
  n->dir_ = dir;
  n->cfg_ = std::move(cfg);
  n->log_ = std::make_unique<Logger>(dirPath, echo);
  n->boot_ = nowMs();
  n->tasks_ = std::make_unique<NodeTasks>(*n->log_);
  n->store_ = std::make_unique<Store>(dirPath);
  Config c = n->cfg_->get();
  n->limiter_ = std::make_unique<transfer::Limiter>(c.speedLimitMBps);
  n->hubSrc_ = std::make_unique<HubSource>();
  n->hub_ = std::make_unique<Hub>(*n->hubSrc_);
  n->log_->setOnNew([hub = n->hub_.get()] { hub->logs(); });
  n->peers_ = std::make_unique<Peers>([hub = n->hub_.get()] { hub->peers(); });
  n->peers_->setManual(c.manualPeers);
  n->client_ = std::make_unique<PeerClient>(*n->cfg_, *n->peers_);
  if (!embedded)
    n->remotes_ = std::make_unique<RemoteMgr>(RemoteMgr::Deps{
        .cfg = *n->cfg_,
        .log = *n->log_,
        .hub = *n->hub_,
        .peers = *n->peers_,
        .dir = dir,
        .serving = n->serving_,
        // A fresh listing: the share kinds follow the interfaces as they are now.
        .ifaces = [] { return netx::listIfaces(false); },
        .make = [](const std::string& d, std::function<void(const std::string&)> found)
            -> std::unique_ptr<EmbeddedNode> {
          return std::make_unique<EmbeddedAdapter>(Node::create(d, false, 0, true, std::move(found)));
        }});
  n->reach_ = std::make_unique<Reach>(*n->cfg_, *n->peers_, n->remotes_.get(), n->serving_);
  n->probes_ = std::make_unique<Probes>(Probes::Deps{
      .cfg = *n->cfg_, .peers = *n->peers_, .client = *n->client_, .ifaces = n->serving_, .log = n->log_.get()});
  n->state_ = std::make_unique<JobState>(JobState::Deps{.cfg = *n->cfg_,
                                                        .log = *n->log_,
                                                        .store = *n->store_,
                                                        .hub = *n->hub_,
                                                        .peers = *n->peers_,
                                                        .client = *n->client_,
                                                        .tasks = *n->tasks_,
                                                        .probes = *n->probes_});
  // A peer that started again is told again of this node's items.
  n->peers_->onRestart([st = n->state_.get()](const std::string& id) { st->peerRestarted(id); });
  n->free_ = std::make_unique<FreeSpace>(sys::diskFree);
  n->shareRoot_ = std::make_unique<ShareRootSearch>(*n->cfg_, *n->log_, std::move(onShareRoot));
  n->res_ = std::make_unique<ResMgr>(ResMgr::Deps{.cfg = *n->cfg_,
                                                  .log = *n->log_,
                                                  .hub = *n->hub_,
                                                  .applyMu = n->applyMu_,
                                                  .tasks = *n->tasks_,
                                                  .ifaces = n->serving_,
                                                  .shareRoot = n->shareRoot_.get()});
  n->placer_ = std::make_unique<Placer>(Placer::Deps{
      .cfg = *n->cfg_, .log = *n->log_, .res = *n->res_, .applyMu = n->applyMu_, .items = *n->state_});
  n->recv_ = std::make_unique<Receiver>(Receiver::Services{
      .cfg = *n->cfg_,
      .log = *n->log_,
      .store = *n->store_,
      .hub = *n->hub_,
      .peers = *n->peers_,
      .client = *n->client_,
      .limiter = *n->limiter_,
      .free = *n->free_,
      .reach = *n->reach_,
      .tasks = *n->tasks_,
      .state = *n->state_,
      .resolumeOnline = [res = n->res_.get()] { return res->online(); },
      .res = *n->res_,
      .placer = *n->placer_,
  });
  n->jobs_ = std::make_unique<Jobs>(Jobs::Services{
      .cfg = *n->cfg_,
      .log = *n->log_,
      .store = *n->store_,
      .hub = *n->hub_,
      .peers = *n->peers_,
      .client = *n->client_,
      .limiter = *n->limiter_,
      .reach = *n->reach_,
      .tasks = *n->tasks_,
      .state = *n->state_,
      .receiver = *n->recv_,
  });
  n->watch_ = std::make_unique<WatchFolder>(*n->cfg_, *n->jobs_, *n->hub_);
  n->api_ = std::make_unique<Api>(Api{
      .node = *n,
      .cfg = *n->cfg_,
      .log = *n->log_,
      .hub = *n->hub_,
      .store = *n->store_,
      .state = *n->state_,
      .jobs = *n->jobs_,
      .receiver = *n->recv_,
      .peers = *n->peers_,
      .client = *n->client_,
      .res = *n->res_,
      .placer = *n->placer_,
      .logins = n->logins_,
      .watch = *n->watch_,
      .remotes = n->remotes_.get(),
      .reach = *n->reach_,
      .tasks = *n->tasks_,
      .limiter = *n->limiter_,
  });
  n->hubSrc_->bind(*n->api_);
  return n;
}

Node::~Node() {
  if (!stopped_ && serving_.port() > 0) stop();
  tasks_->cancel();
  // A node that never served may still have started tasks (a job made on it hashes
  // and runs its items): they end before the members they use. There is no server,
  // run file or log line of a start to undo.
  if (!stopped_.exchange(true)) {
    tasks_->joinAll();
    recv_->stop();
    res_->stop();
  }
}

std::string Node::id() const { return cfg_->get().nodeId; }

void Node::shareReady() { node::shareReady(cfg_->get()); }

void Node::waitShare(const Context& ctx, const std::string& job, int64_t idx) { recv_->waitShare(ctx, job, idx); }

void Node::waitRouteShare(const Context& ctx, const std::string& job, int64_t idx) {
  recv_->waitRouteShare(ctx, job, idx);
}

void Node::start() {
  if (embedded_) {
    startEmbedded();
    return;
  }
  Config c = cfg_->get();
  const bool quiet = sys::quiet();
  http::Listener listener;
  std::string lastErr;
  bool bound = false;
  for (int p = c.httpPort; p <= c.httpPort + 9 && !bound; ++p) {
    try {
      // Dual-stack on all interfaces, or loopback only when told to stay quiet.
      listener = http::Listener::listen(quiet ? "127.0.0.1" : "::", p);
      bound = true;
      serving_.setPort(p);
    } catch (const Error& e) {
      if (isRunningAt(p)) throw Error(ErrAlreadyRunning, "Cuebolt đang chạy rồi");
      lastErr = e.text();
    }
  }
  if (!bound) throw Error(fmt::format("không mở được cổng {}: {}", c.httpPort, lastErr));

  tasks_->renew();
  log_->infof("Cuebolt {} khởi động — máy {} ({}), cổng {}, nhóm {}", kVersion, quote(c.nodeName),
                          systemName(), serving_.port(), quote(c.group));
  if (c.lowPriority) sys::lowerPriority();
  // A soft heap limit has no counterpart here; nothing to do.
  // The agentless machines this node drives run, and its peer table knows where,
  // before the first request is served: a page's command to one of them just after a
  // start would otherwise find no address for it. Meanwhile a request waits in the
  // listener's queue. Answering comes before the run file: its syncs can wait, and by
  // the time it names the port the port answers.
  remotes_->sync();
  serve(std::move(listener));
  writeRunFile();
  lan_ = std::make_unique<LanLink>([this] { return announce(); }, *peers_, *probes_, *log_);
  disc_ = netx::Discovery::create(*lan_, c.discoveryPort);
  serving_.setDisc(disc_.get());
  startTasks(true);
  jobs_->resumeAll();
  tasks_->goSafe("remotes", [this] { remotes_->run(tasks_->ctx()); });
  if (!quiet) tasks_->goSafe("privacy", [this] { privacyLoop(); });
}

void Node::startEmbedded() {
  auto listener = http::Listener::listen("127.0.0.1", 0);
  serving_.setPort(listener.port());
  tasks_->renew();
  serve(std::move(listener));
  startTasks(false);
  jobs_->resumeAll();
}

void Node::serve(http::Listener l) {
  http::ServerOptions o;
  o.headerTimeout = 10s;
  o.idleTimeout = 90s;
  o.maxHeaderBytes = 65536;
  auto r = routes(*api_);
  o.answerAtOnce = std::move(r.atOnce);
  // Of the 160 handler threads, callers the node knows keep their own: a machine
  // that takes many addresses of the network (slow readers of media from 38 of
  // them) holds at most the outsiders' share, and this machine keeps what no other
  // standing may take (24 at least). The outsiders' share is above one client's
  // (32), so one unknown machine at its share leaves room for another. Connections
  // follow: those not being served give way to newcomers.
  o.maxHandlers = 160;
  o.maxHandlersOutsiders = 48;
  o.maxHandlersPeers = 64;
  o.maxHandlersSessions = 24;
  o.standing = [this](const std::string& remote, std::string_view cookies) {
    using S = http::ServerOptions::Standing;
    if (peers_->knownAddress(http::remoteIP(remote))) return S::Peer;
    if (!cookies.empty() && signedIn(cfg_->get(), cookies, unixNow())) return S::Session;
    return S::Outsider;
  };
  o.errorLog = [](const std::string& s) { fmt::print(stderr, "{}\n", s); };
  srv_ = std::make_unique<http::Server>(std::move(r.handler), o);
  serveThread_ = std::thread([this, l = std::move(l)]() mutable {
    try {
      srv_->serve(std::move(l));
    } catch (const Error& e) {
      if (!e.is(http::ErrServerClosed)) log_->errorf("HTTP server dừng: {}", e.text());
    } catch (const std::exception& e) {
      log_->errorf("HTTP server dừng: {}", e.what());
    }
  });
}

void Node::startTasks(bool host) {
  // The deck task joins this list when its subsystem arrives.
  NodeTasks& t = *tasks_;
  const Context& ctx = t.ctx();
  if (host && !sys::quiet()) t.goSafe("discovery", [this, &ctx] { disc_->run(ctx); });
  t.goSafe("hub", [this, &ctx] { hub_->run(ctx); });
  t.goSafe("resolume", [this, &ctx] { res_->run(ctx); });
  t.goSafe("deck", [this, &ctx] { res_->runWatcher(ctx); });
  t.goSafe("save", [this] { saveLoop(); });
  t.goSafe("manual", [this, &ctx] { probes_->manualLoop(ctx); });
  t.goSafe("sync", [this] { state_->syncLoop(); });
  if (host) t.goSafe("ping", [this, &ctx] { probes_->pingLoop(ctx); });
  if (host) t.goSafe("claims", [this, &ctx] { probes_->claimLoop(ctx); });
  if (host) t.goSafe("watch", [this, &ctx] { watch_->run(ctx); });
}

void Node::applyConfig(const Config& before, const Config& after) {
  if (after.speedLimitMBps != before.speedLimitMBps) setSpeedLimit(after.speedLimitMBps);
  // Resolume settings (hosts, port, path map, use) take effect at once; a save that
  // leaves them as they were changes nothing there.
  res_->reconfigure(after);
  peers_->setManual(after.manualPeers);
  if (after.autostart != before.autostart) {
    try {
      sys::setAutostart(after.autostart);
    } catch (const std::exception& e) {
      log_->warnf("không đặt được tự chạy: {}", errorText(e));
    }
  }
  // The announcement carries the group, the name and the machine lock.
  if (after.group != before.group || after.nodeName != before.nodeName || after.locked != before.locked)
    kickDiscovery();
  if (after.noRealtime != before.noRealtime) res_->kickWatcher();
  log_->infof("đã lưu cài đặt");
  if (remotes_) remotes_->kick();
  hub_->status();
  hub_->peers();
}

void Node::kickDiscovery() {
  if (disc_) disc_->kick();
}

uint64_t Node::freeSpace(const std::string& folder) { return free_->get(folder); }

std::vector<std::string> Node::blocked() const {
  MutexLock g(privMu_);
  return blocked_;
}

void Node::setSpeedLimit(int64_t mbps) { limiter_->setMBps(mbps); }

void Node::saveLoop() {
  // Cleaning walks the staging folder, which may be large or slow: it runs beside
  // the saves, never in their way.
  tasks_->goGuarded("staging", [this] { recv_->cleanStaging(); });
  auto lastClean = Clock::now();
  auto nextSave = Clock::now() + 2s;
  auto nextPrune = Clock::now() + 5min;
  for (;;) {
    auto wake = std::min(nextSave, nextPrune);
    if (!tasks_->ctx().sleep(wake - Clock::now())) return;
    auto now = Clock::now();
    if (now >= nextSave) {
      nextSave = now + 2s;
      saveStore();
    }
    if (now >= nextPrune) {
      nextPrune = now + 5min;
      peers_->prune();
      if (now - lastClean > 6h) {
        lastClean = now;
        tasks_->goGuarded("staging", [this] { recv_->cleanStaging(); });
      }
    }
  }
}

void Node::saveStore() {
  try {
    store_->save();
  } catch (const std::exception& e) {
    log_->warnf("không lưu được lịch sử: {}", errorText(e));
  }
}

void Node::privacyLoop() {
  // Neither Linux nor Windows keeps folders from a program the way some systems'
  // privacy settings do: the list stays empty, as the status shows.
  const Context& ctx = tasks_->ctx();
  if (!ctx.sleep(2s)) return;
  do {
    MutexLock g(privMu_);
    blocked_.clear();
  } while (ctx.sleep(5min));
}

netx::Announce Node::announce() const {
  Config c = cfg_->get();
  netx::Announce a;
  a.app = netx::kAppID;
  a.id = c.nodeId;
  a.name = c.nodeName;
  a.g = c.group;
  a.port = serving_.port();
  a.os = c.agentless ? "Resolume" : systemName();
  a.ver = kVersion;
  a.boot = boot_;
  a.recv = c.receive && c.useResolume;
  a.res = !c.useResolume ? "none" : (res_->online() ? "ok" : "off");
  a.lock = c.locked;
  a.keep = c.receive;
  a.al = c.agentless;
  if (c.agentless) {
    auto st = res_->status();
    a.via = st.via;
    a.viaIp = st.viaIP;
  }
  return a;
}

void Node::writeRunFile() const {
  OJson j;
  j["boot"] = boot_;
  j["id"] = id();
  j["pid"] = sys::processId();
  j["port"] = serving_.port();
  try {
    writeFileAtomic(sys::pathFromUtf8(dir_) / "run.json", dumpJSON(j), 0600);
  } catch (...) {
  }
}

void Node::leaving() {
  if (embedded_) return;
  std::error_code ec;
  std::filesystem::remove(sys::pathFromUtf8(dir_) / "run.json", ec);
}

void Node::stop() {
  if (stopped_.exchange(true)) return;
  if (remotes_) remotes_->stopAll();
  tasks_->cancel();
  if (srv_) srv_->shutdown(2s);
  if (serveThread_.joinable()) serveThread_.join();
  tasks_->joinAll();
  recv_->stop();
  res_->stop();
  saveStore();
  if (!embedded_) log_->infof("Cuebolt đã dừng");
  leaving();
  log_->close();
}

}  // namespace cuebolt::node
