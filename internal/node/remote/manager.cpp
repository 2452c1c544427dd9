#include "node/remote/manager.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "base/error.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "netx/kinds.h"
#include "node/common/log.h"
#include "node/hub/hub.h"
#include "node/peers/links.h"
#include "node/peers/peerclient.h"
#include "node/placement/resmgr.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

constexpr const char* kNoShare = "chưa chọn thư mục chia sẻ của máy này";
constexpr const char* kChecking = "đang kiểm tra";

// The folder received files go to inside a share. A share written as a UNC path or
// on a drive letter keeps its backslashes; a folder of this computer (below a
// mount point) is joined with "/", which is the separator here.
std::string mediaIn(const std::string& share) {
  bool windowsStyle = share.starts_with("\\\\") || share.starts_with("//") ||
                      (share.size() >= 2 && share[1] == ':' && std::isalpha(static_cast<unsigned char>(share[0])));
  if (windowsStyle) return share + "\\Cuebolt";
  std::string base = share;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Cuebolt";
}

std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::string remoteDir(const std::string& configDir, const std::string& id) {
  return sys::utf8FromPath(sys::pathFromUtf8(configDir) / sys::pathFromUtf8(remoteFolderName(id)));
}

OJson toOJson(const RemoteView& v) {
  OJson j = toOJson(v.cfg);
  // The page lists share paths; an empty list stays a list.
  OJson out = OJson::object();
  for (auto& [k, val] : j.items()) out[k] = (k == "share" && val.is_null()) ? OJson::array() : val;
  out["running"] = v.running;
  out["online"] = v.online;
  putOmit(out, "product", v.product);
  putOmit(out, "via", v.via);
  putOmit(out, "viaLabel", v.viaLabel);
  putOmit(out, "viaIP", v.viaIP);
  out["clips"] = v.clips;
  putOmit(out, "shareUsed", v.shareUsed);
  out["shareOK"] = v.shareOK;
  putOmit(out, "shareErr", v.shareErr);
  putOmit(out, "resErr", v.resErr);
  out["inShare"] = v.inShare;
  if (!v.shares.empty()) out["shares"] = cuebolt::toOJson(v.shares);
  return out;
}

void applyRemote(Config& c, const std::string& share, const RemoteRes& r, const Config& host, int hostPort) {
  c.nodeName = r.name;
  c.group = host.group;
  c.agentless = c.useResolume = c.receive = c.copyLocal = true;
  c.resolumeHost = r.hosts.empty() ? "127.0.0.1" : r.hosts.front();
  c.resolumeAlt.assign(r.hosts.size() > 1 ? r.hosts.begin() + 1 : r.hosts.end(), r.hosts.end());
  c.resolumePort = r.port;
  std::vector<std::string> list = shareList(r);
  if (!share.empty()) {
    std::vector<std::string> local{share};
    for (auto& p : list)
      if (p != share) local.push_back(p);
    list = std::move(local);
  }
  c.shareLocal = list;
  c.shareRemote = r.remoteDir;
  if (!c.shareLocal.empty()) c.mediaRoot = mediaIn(c.shareLocal.front());
  c.autoApply = host.autoApply;
  c.livePolicy = host.livePolicy;
  c.restoreSettings = host.restoreSettings;
  c.keepSelection = host.keepSelection;
  c.keepClipName = host.keepClipName;
  c.saveBeside = host.saveBeside;
  c.holdMismatch = host.holdMismatch;
  c.dxvOnly = host.dxvOnly;
  c.speedLimitMBps = host.speedLimitMBps;
  c.rescanMinutes = host.rescanMinutes;
  if (!c.songNames || c.songNames->empty()) c.songNames = host.songNames;
  c.manualPeers = {"127.0.0.1:" + std::to_string(hostPort)};
  c.excluded.reset();
  c.remotes.clear();
  c.watchEnabled = c.autostart = c.lowPriority = false;
  c.guestPass.clear();
  c.adminPass.clear();
  c.guestOff = true;
}

// One probe of a share path: its own thread, joined once it has ended (a folder
// that hangs keeps it until the system gives up; the path stays marked meanwhile,
// so no second probe of it starts).
struct RemoteMgr::Probe {
  Mutex mu;
  std::condition_variable cv;
  bool done CUEBOLT_GUARDED_BY(mu) = false;
  ShareState st CUEBOLT_GUARDED_BY(mu);
  std::thread t;
};

RemoteMgr::RemoteMgr(Deps d) : d_(std::move(d)) {}

RemoteMgr::~RemoteMgr() {
  stopAll();
  reapProbes(true);
}

void RemoteMgr::run(const Context& ctx) {
  sync();
  checkShares(ctx);
  auto next = Clock::now() + timing.checkEvery;
  while (!ctx.done()) {
    auto woke = kc_.popFor(ctx, std::max(Duration::zero(), next - Clock::now()));
    if (ctx.done()) break;
    if (woke) {
      sync();
      checkShares(ctx);
    } else {
      checkShares(ctx);
      next = Clock::now() + timing.checkEvery;
    }
    reapProbes(false);
  }
}

void RemoteMgr::kick() { kc_.tryPush(1); }

void RemoteMgr::sync() {
  Config host = d_.cfg.get();
  std::map<std::string, RemoteRes> wanted;
  for (auto& r : host.remotes)
    if (!r.off && !r.hosts.empty()) wanted.emplace(r.id, r);

  MutexLock g(mu_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second.node->stop();
    d_.log.infof("đã dừng điều khiển máy {}", it->second.cfg.name);
    it = runs_.erase(it);
  }
  const int hostPort = d_.serving.port();
  std::vector<std::string> started;
  for (auto& [id, want] : wanted) {
    const RemoteRes& r = want;
    auto it = runs_.find(id);
    if (it == runs_.end()) {
      if (startLocked(r, host)) started.push_back(id);
      continue;
    }
    Run& run = it->second;
    Config before = run.node->cfg().get();
    run.cfg = r;
    Config after;
    try {
      after = run.node->cfg().update([&](Config& c) { applyRemote(c, run.share, r, host, hostPort); });
    } catch (const Error&) {
      after = run.node->cfg().get();  // kept in memory
    }
    run.node->res().reconfigure(after);
    run.node->peers().setManual(after.manualPeers);
    if (after.speedLimitMBps != before.speedLimitMBps) run.node->setSpeedLimit(after.speedLimitMBps);
    if (after.nodeName != before.nodeName) d_.peers.setName(id, after.nodeName);
  }
  std::vector<std::string> internal;
  for (auto& [id, run] : runs_) internal.push_back("127.0.0.1:" + std::to_string(run.node->port()));
  d_.peers.setInternal(sortedCopy(internal));
  // A machine just started can be called at once: its address would otherwise be
  // known only after the next probe of the internal addresses, up to 3 s away, and
  // the page's commands to it would fail until then. The record is what the probe
  // would hear there.
  for (const auto& id : started) {
    const EmbeddedNode& node = *runs_.at(id).node;
    d_.peers.seenManual("127.0.0.1:" + std::to_string(node.port()), "127.0.0.1", std::string(netx::kKindManual),
                        Duration::zero(), node.announce(), "");
  }
  d_.hub.peers();
}

bool RemoteMgr::startLocked(const RemoteRes& r, const Config& host) {
  auto fail = [&](const std::exception& e) {
    d_.log.errorf("không chạy được máy {}: {}", r.name, errorText(e));
    return false;
  };
  std::unique_ptr<EmbeddedNode> node;
  try {
    node = d_.make(remoteDir(d_.dir, r.id), [this, id = r.id](const std::string& root) { foundDir(id, root); });
  } catch (const std::exception& e) {
    return fail(e);
  }
  Run run{.cfg = r};
  node->cfg().setId(r.id);
  Config c;
  try {
    c = node->cfg().update([&](Config& e) { applyRemote(e, "", r, host, d_.serving.port()); });
  } catch (const Error&) {
    c = node->cfg().get();
  }
  node->res().reconfigure(c);
  node->peers().setManual(c.manualPeers);
  node->setSpeedLimit(c.speedLimitMBps);
  Logger& hostLog = d_.log;
  ConfigStore& own = node->cfg();
  node->log().setForward([&hostLog, &own](LogLevel level, const std::string& msg) {
    hostLog.add(level, "[" + own.get().nodeName + "] " + msg);
  });
  // Said before the start: the embedded node's own lines (its connection to
  // Resolume) may come from its threads at once, and follow this one in the log.
  d_.log.infof("điều khiển máy Resolume {} (không cài app) qua {}", r.name, join(r.hosts, ", "));
  try {
    node->start();
  } catch (const std::exception& e) {
    node->log().setForward(nullptr);
    return fail(e);
  }
  run.node = std::move(node);
  runs_.emplace(r.id, std::move(run));
  return true;
}

void RemoteMgr::stopAll() {
  MutexLock g(mu_);
  for (auto& [id, run] : runs_) run.node->stop();
  runs_.clear();
}

bool RemoteMgr::isRemote(const std::string& id) const {
  MutexLock g(mu_);
  return runs_.count(id) > 0;
}

std::vector<LinkView> RemoteMgr::links(const std::string& id) const {
  MutexLock g(mu_);
  std::vector<LinkView> out;
  auto it = runs_.find(id);
  if (it == runs_.end()) return out;
  for (const ShareState& s : it->second.shares) {
    if (s.kind.empty()) continue;
    auto l = std::find_if(out.begin(), out.end(), [&](const LinkView& v) { return v.kind == s.kind; });
    if (l == out.end()) {
      out.push_back(LinkView{.kind = s.kind, .label = netx::kindLabel(s.kind), .ip = s.host, .up = s.ok, .share = s.path});
    } else if (s.ok && !l->up) {
      l->ip = s.host;
      l->share = s.path;
      l->up = true;
    }
  }
  sortLinks(out);
  return out;
}

std::vector<RemoteView> RemoteMgr::views() const {
  Config host = d_.cfg.get();
  MutexLock g(mu_);
  std::vector<RemoteView> out;
  for (const RemoteRes& r : host.remotes) {
    RemoteView v{.cfg = r};
    auto it = runs_.find(r.id);
    if (it != runs_.end()) {
      const Run& run = it->second;
      ResMgr& res = run.node->res();
      ResStatus st = res.status();
      v.running = true;
      v.online = st.online;
      v.product = st.product;
      v.resErr = st.err;
      v.via = st.via;
      if (!st.via.empty()) v.viaLabel = netx::kindLabel(st.via);
      v.viaIP = st.viaIP;
      v.clips = st.index.clips;
      v.shareUsed = run.share;
      v.shareOK = run.shareOK;
      v.shareErr = run.shareErr;
      v.shares = run.shares;
      if (v.cfg.remoteDir.empty()) v.cfg.remoteDir = run.node->cfg().get().shareRemote;
      if (!res.client().map().remote.empty())
        for (auto& s : res.slots())
          if (!s.path.empty() && !res.client().outside(s.path)) ++v.inShare;
    }
    out.push_back(std::move(v));
  }
  return out;
}

void RemoteMgr::checkShares(const Context& ctx) {
  std::vector<std::pair<std::string, std::vector<std::string>>> machines;
  {
    MutexLock g(mu_);
    for (auto& [id, run] : runs_) machines.emplace_back(id, shareList(run.cfg));
  }
  auto ifaces = d_.ifaces();
  for (auto& [id, paths] : machines) {
    if (ctx.done()) return;
    checkMachine(ctx, id, paths, ifaces);
  }
}

void RemoteMgr::checkMachine(const Context& ctx, const std::string& id, const std::vector<std::string>& paths,
                             const std::vector<netx::Iface>& ifaces) {
  std::vector<ShareState> states(paths.size());
  std::vector<std::shared_ptr<Probe>> mine(paths.size());
  {
    MutexLock g(mu_);
    auto it = runs_.find(id);
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      if (it == runs_.end() || it->second.checking.count(path)) {
        states[i] = ShareState{.path = path, .kind = "other", .err = kChecking};
        if (it != runs_.end())
          for (auto& prev : it->second.shares)
            if (prev.path == path) states[i] = prev;
        continue;
      }
      it->second.checking.insert(path);
      auto p = std::make_shared<Probe>();
      mine[i] = p;
    }
  }
  const Duration limit = timing.probeLimit;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto p = mine[i];
    if (!p) continue;
    // The probe ends with ctx: a stop of the host never waits for a hung share.
    p->t = std::thread([this, p, id, path = paths[i], ifaces, limit, ctx] {
      ShareState st{.path = path};
      try {
        ShareKind k = shareKind(path, ifaces, ctx);
        st.host = k.host;
        st.kind = k.kind.empty() ? "other" : k.kind;
        shareWritable(path, limit, ctx);
        st.ok = true;
      } catch (const std::exception& e) {
        st.err = shareErr(e);
      }
      {
        MutexLock g(mu_);
        if (auto it = runs_.find(id); it != runs_.end()) it->second.checking.erase(path);
      }
      {
        MutexLock g(p->mu);
        p->st = std::move(st);
        p->done = true;
      }
      p->cv.notify_all();
    });
    MutexLock g(probeMu_);
    probes_.push_back(p);
  }
  // A probe gives up at its limit; the host lookup before it has its own. Past both
  // (and a little more), a probe that still runs is reported as not answering and
  // left to end on its own; its path stays marked until it does.
  auto until = Clock::now() + limit + kShareLookupLimit + 1s;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto& p = mine[i];
    if (!p) continue;
    UniqueLock lk(p->mu);
    ctx.waitOnUntil(lk.native(), p->cv, until, [&]() CUEBOLT_REQUIRES(p->mu) { return p->done; });
    if (ctx.done()) return;  // the host stops: this pass has nothing to tell
    if (p->done) {
      states[i] = p->st;
    } else {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      states[i] = ShareState{.path = paths[i],
                             .kind = "other",
                             .err = "thư mục không trả lời sau " + std::to_string(secs) +
                                    " giây (mạng / ổ chia sẻ bị ngắt?)"};
    }
  }

  std::string inUse, firstErr;
  for (auto& s : states)
    if (s.ok) {
      inUse = s.path;
      break;
    }
  for (auto& s : states) {
    if (s.ok) break;
    if (!s.err.empty()) {
      firstErr = s.path + ": " + s.err;
      break;
    }
  }
  if (firstErr.empty() && inUse.empty())
    for (auto& s : states)
      if (!s.err.empty()) {
        firstErr = s.path + ": " + s.err;
        break;
      }

  bool changed = false;
  std::string name, before;
  bool wasOK = false;
  {
    MutexLock g(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    Run& run = it->second;
    name = run.cfg.name;
    before = run.share;
    wasOK = run.shareOK;
    changed = states.size() != run.shares.size();
    for (size_t i = 0; !changed && i < states.size(); ++i)
      changed = states[i].path != run.shares[i].path || states[i].ok != run.shares[i].ok ||
                states[i].kind != run.shares[i].kind;
    run.shares = states;
    run.shareOK = !inUse.empty();
    run.shareErr = paths.empty() ? kNoShare : firstErr;
    if (!inUse.empty()) {
      Config own = run.node->cfg().get();
      if (inUse != run.share || sortedCopy(own.shareLocal) != sortedCopy(paths)) {
        run.share = inUse;
        Config host = d_.cfg.get();
        Config after;
        try {
          after = run.node->cfg().update([&](Config& c) { applyRemote(c, inUse, run.cfg, host, d_.serving.port()); });
        } catch (const Error&) {
          after = run.node->cfg().get();
        }
        run.node->res().reconfigure(after);
      }
    }
  }
  if (changed) d_.hub.peers();
  if (!inUse.empty() && !before.empty() && inUse != before) {
    d_.log.warnf("[{}] chuyển sang thư mục chia sẻ {}", name, inUse);
  } else if (inUse.empty() && wasOK) {
    d_.log.warnf("[{}] không ghi được vào thư mục chia sẻ: {}", name, paths.empty() ? kNoShare : firstErr);
  } else if (!inUse.empty() && !wasOK && inUse == before) {
    d_.log.infof("[{}] thư mục chia sẻ dùng lại được: {}", name, inUse);
  }
}

void RemoteMgr::reapProbes(bool all) {
  std::vector<std::shared_ptr<Probe>> ended;
  {
    MutexLock g(probeMu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      bool done;
      {
        MutexLock pg((*it)->mu);
        done = (*it)->done;
      }
      if (done || all) {
        ended.push_back(*it);
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : ended)
    if (p->t.joinable()) p->t.join();
}

void RemoteMgr::foundDir(const std::string& id, const std::string& root) {
  bool changed = false;
  auto apply = [&](Config& c) {
    for (auto& r : c.remotes)
      if (r.id == id && r.remoteDir.empty()) {
        r.remoteDir = root;
        changed = true;
      }
  };
  try {
    d_.cfg.update(apply);
  } catch (const Error&) {
    // kept in memory; saved with the next change
  }
  if (!changed) return;
  // This runs on a task of the embedded node, and sync and stopAll hold the lock
  // while they stop embedded nodes and wait for their tasks: waiting for the lock
  // here could wait forever. When it is taken, the next sync reads the stored root
  // from the settings instead.
  if (!mu_.try_lock()) {
    kick();
    return;
  }
  MutexLock g(mu_, std::adopt_lock);
  if (auto it = runs_.find(id); it != runs_.end() && it->second.cfg.remoteDir.empty()) it->second.cfg.remoteDir = root;
}

}  // namespace cuebolt::node
