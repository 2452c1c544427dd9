// The agentless machines on the operator page: list, save, remove, find Resolume
// webservers on the local network, and test a machine before saving it.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "netx/ifaces.h"
#include "netx/ip.h"
#include "netx/kinds.h"
#include "netx/neighbors.h"
#include "node/remote/manager.h"
#include "node/api/api.h"
#include "node/api/handlers.h"
#include "node/api/remote.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/peers/reach.h"
#include "node/shares/shares.h"
#include "resolume/client.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

// Handlers for saving and removing change the stored list of machines inside n.cfg.update and then
// notify the remote manager, when there is one, and the page. Finding collects candidate addresses
// into FindOptions and passes them with resProbe to findResolume, which scans ports in parallel
// and identifies the open ones one by one. Testing runs the same probe on the hosts of an unsaved
// machine and checks its shares, storing nothing. Product text plus first clip id is the identity
// shared by both paths: it tells whether several addresses lead to one Resolume.
constexpr size_t kMachineCap = 65536;
constexpr size_t kRemoveCap = 4096;
constexpr int kDefaultResPort = 8080;
constexpr const char* kNotFound = "không thấy Resolume (kiểm tra Resolume › Preferences › Webserver, tường lửa, dây mạng)";

// A port missing from the request arrives as 0 and becomes 8080, as do -1 and 70000.
int portOr8080(int p) { return p >= 1 && p <= 65535 ? p : kDefaultResPort; }

bool isAddress(const std::string& h) { return netx::IPAddr::parse(h).has_value(); }

// The kind of the local interface whose subnet holds an address; "other" for host
// names and foreign subnets.
std::string subnetKind(const std::vector<netx::Iface>& ifaces, const std::string& host) {
  auto ip = netx::IPAddr::parse(host);
  if (!ip) return "other";
  auto i = netx::localFor(ifaces, *ip);
  return i ? i->kind : "other";
}

struct RemoteIdReq {
  std::string id;
  static constexpr auto kFields = std::tuple{field("id", &RemoteIdReq::id)};
};

// Port 0 means the default; the addresses in extra are tried before all other candidates.
struct RemoteFindReq {
  int port = 0;
  std::vector<std::string> extra;
  static constexpr auto kFields = std::tuple{field("port", &RemoteFindReq::port), field("extra", &RemoteFindReq::extra)};
};

// An Error from readJSON passes through here and through both callers, which do not catch it.
RemoteRes readMachine(Request& r) {
  RemoteRes m;
  readJSON(r, m, kMachineCap);
  return m;
}

// Letters, digits, "." and "-", starting with a letter or digit, at most 253 bytes.
bool isHostName(std::string_view h) {
  // Written out as ASCII ranges because std::isalnum depends on the locale and is undefined for
  // negative char values.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (h.empty() || h.size() > 253 || !alnum(h.front())) return false;
  return std::all_of(h.begin(), h.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

// Hosts after cleaning; the first that is neither an address nor a host name is
// refused.
std::vector<std::string> checkedHosts(const std::vector<std::string>& in) {
  auto hosts = cleanList(in, 8);
  if (hosts.empty()) throw Error("cần ít nhất 1 địa chỉ IP của máy Resolume", 400);
  for (auto& h : hosts)
    if (!isAddress(h) && !isHostName(h)) throw Error("địa chỉ không hợp lệ: " + h, 400);
  return hosts;
}

// Order counts: the same hosts listed differently give another key.
std::string hostsKey(const std::vector<std::string>& hosts) { return join(hosts, ","); }

// Share paths after cleaning; the first that no share can hold is refused (400).
std::vector<std::string> checkedShares(const std::vector<std::string>& in) {
  auto shares = cleanList(in, 8);
  for (auto& p : shares) checkSharePath(p);
  return shares;
}

}  // namespace

// Compares order as well as content, so {a, b} and {b, a} differ.
bool sameShare(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return join(a, "\n") == join(b, "\n");
}

// Works in two steps: a named product makes the host found, then the first clip's id is fetched to
// tell instances apart. The id may stay empty on a found host, so callers must handle that case.
ResFound resProbe(const Context& ctx, const std::string& host, int port) {
  ResFound out;
  // A connection of its own, tried briefly: the sweep calls this for every open port.
  if (!resolume::reachable(ctx, host, port, 700ms)) return out;
  resolume::Client c(host, port);
  c.gap = Duration::zero();
  try {
    Json p = Json::parse(c.request(ctx, "GET", "/product", "", "", 2500ms));
    resolume::Product prod;
    field(p, "name", prod.name);
    field(p, "major", prod.major);
    field(p, "minor", prod.minor);
    field(p, "micro", prod.micro);
    // Another web server may also answer with valid JSON; a missing or blank name rules it out.
    if (trimSpace(prod.name).empty()) return out;
    out.product = prod.string();
  } catch (const std::exception&) {
    return out;
  }
  // Set before the clip request, so a failure there still reports the host as found, only without
  // a clipId.
  out.found = true;
  try {
    Json clip = Json::parse(c.request(ctx, "GET", "/composition/layers/1/clips/1", "", "", 2500ms));
    // A numeric id 42 and a string id "42" both give the text 42; dump() on the string would add
    // quotes and split one instance into two.
    if (clip.is_object())
      if (auto it = clip.find("id"); it != clip.end() && (it->is_number() || it->is_string()))
        out.clipId = it->is_string() ? it->get<std::string>() : it->dump();
  } catch (const std::exception&) {
  }
  return out;
}

void uRemoteList(Api& n, ResponseWriter& w, Request&) {
  OJson list = OJson::array();
  // Without a remote manager the reply keeps its shape, with an empty array.
  if (n.remotes)
    for (auto& v : n.remotes->views()) list.push_back(toOJson(v));
  OJson reply = OJson::object();
  reply["remotes"] = std::move(list);
  writeJSON(w, 200, reply);
}

// An id that matches a stored machine replaces it; an empty or unknown id adds a new one. Hosts
// and shares are checked before the config is touched.
void uRemoteSave(Api& n, ResponseWriter& w, Request& r) {
  RemoteRes body = readMachine(r);
  body.hosts = checkedHosts(body.hosts);
  body.share = checkedShares(body.share);
  if (body.share.empty()) return writeErr(w, 400, "cần chọn thư mục chia sẻ của máy đó (đã mở trên máy này)");
  Config after;
  try {
    after = n.cfg.update([&](Config& c) {
      auto it = body.id.empty() ? c.remotes.end()
                                : std::find_if(c.remotes.begin(), c.remotes.end(),
                                               [&](const RemoteRes& m) { return m.id == body.id; });
      if (it != c.remotes.end()) {
        // An empty remoteDir in the request keeps the stored one only while the share list is
        // unchanged; with other shares the empty value is stored.
        if (body.remoteDir.empty() && sameShare(it->share, body.share)) body.remoteDir = it->remoteDir;
        *it = body;
      } else {
        // An unknown id is dropped rather than stored. body is captured by reference, so the
        // lookup after the update also sees the empty id and matches by hosts.
        body.id.clear();
        c.remotes.push_back(body);
      }
    });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  // The machine as stored (the last one that matches); a new machine beyond the
  // limit is not stored, and the answer is the cleaned body.
  RemoteRes stored = body;
  // A new machine has no id to look for here, so its joined hosts serve instead. The loop runs to
  // the end because the new entry was pushed at the back, behind an older one that may have equal
  // hosts.
  for (auto& m : after.remotes)
    if (body.id.empty() ? hostsKey(m.hosts) == hostsKey(body.hosts) : m.id == body.id) stored = m;
  n.log.infof("đã lưu máy Resolume không cài app: {} ({})", stored.name, join(stored.hosts, ", "));
  if (n.remotes) n.remotes->kick();
  OJson reply = OJson::object();
  reply["remote"] = toOJson(stored);
  writeJSON(w, 200, reply);
}

// Removing an unknown id still answers OK, but deletes no folder and logs nothing.
void uRemoteRemove(Api& n, ResponseWriter& w, Request& r) {
  RemoteIdReq req;
  try {
    readJSON(r, req, kRemoveCap);
  } catch (const Error&) {
    return writeErr(w, 400, "thiếu máy");
  }
  if (req.id.empty()) return writeErr(w, 400, "thiếu máy");
  std::optional<std::string> name;
  try {
    n.cfg.update([&](Config& c) {
      // The name must be copied before the erase below; whether it was set later tells if the id
      // was stored at all.
      for (auto& m : c.remotes)
        if (m.id == req.id && !name) name = m.name;
      std::erase_if(c.remotes, [&](const RemoteRes& m) { return m.id == req.id; });
      if (c.excluded) std::erase(*c.excluded, req.id);
    });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  if (n.remotes) n.remotes->sync();
  n.peers.forget(req.id);
  if (name) {
    std::error_code ec;
    // Reached only for an id that matched a stored machine, so other request text never forms a
    // path to delete. An error goes into ec and does not change the answer.
    std::filesystem::remove_all(sys::pathFromUtf8(remoteDir(n.node.dir(), req.id)), ec);
    n.log.infof("đã bỏ máy Resolume {}", *name);
  }
  n.hub.peers();
  writeOK(w);
}

void uRemoteFind(Api& n, ResponseWriter& w, Request& r) {
  RemoteFindReq req;
  try {
    readJSON(r, req, kMachineCap);
  } catch (const Error&) {
    // Assigned afresh because a failed read may have filled some fields already.
    req = RemoteFindReq{};
  }
  const int port = portOr8080(req.port);
  // One limit for neighbours, scan and probes together; findResolume returns what it has when the
  // time runs out.
  Context ctx = r.ctx.withTimeout(25s);
  auto ifaces = netx::listIfaces(false);
  FindOptions opt{.port = port, .extra = req.extra};
  Config c = n.cfg.get();
  for (auto& m : c.remotes)
    for (auto& h : m.hosts) opt.configured.push_back(h);
  for (auto& ip : netx::neighbors(ctx)) opt.neighbors.push_back(ip.string());
  for (auto& ip : netx::sweepList(ifaces)) opt.sweep.push_back(ip.string());
  // Own addresses are excluded from the candidates, even when typed; loopback is probed separately
  // at the end.
  opt.own.push_back("127.0.0.1");
  for (auto& i : ifaces) opt.own.push_back(i.ip.string());
  // Names: peers that are nodes, then configured machines (the later wins).
  for (auto& v : n.peers.views({})) {
    if (n.remotes && n.remotes->isRemote(v.id)) continue;
    for (auto& a : v.addrs) opt.apps[a.ip] = v.name;
    if (!v.ip.empty()) opt.apps[v.ip] = v.name;
  }
  for (auto& m : c.remotes)
    for (auto& h : m.hosts) opt.known[h] = m.name;
  // Holds ifaces by reference, which is valid because findResolume is called while this scope is
  // alive.
  opt.kindOf = [&ifaces](const std::string& h) { return subnetKind(ifaces, h); };
  auto res = findResolume(ctx, opt, resProbe);
  OJson found = OJson::array();
  for (auto& f : res.found) {
    OJson j = OJson::object();
    OJson hosts = OJson::array();
    for (auto& a : f.hosts) {
      OJson h = OJson::object();
      h["ip"] = a.ip;
      h["kind"] = a.kind;
      h["kindLabel"] = netx::kindLabel(a.kind);
      hosts.push_back(std::move(h));
    }
    j["hosts"] = std::move(hosts);
    j["product"] = f.product;
    putOmit(j, "known", f.known);
    putOmit(j, "app", f.app);
    putOmit(j, "self", f.self);
    found.push_back(std::move(j));
  }
  OJson reply = OJson::object();
  reply["found"] = std::move(found);
  reply["tried"] = res.tried;
  writeJSON(w, 200, reply);
}

void uRemoteTest(Api& n, ResponseWriter& w, Request& r) {
  RemoteRes m = readMachine(r);
  m.port = portOr8080(m.port);
  m.hosts = cleanList(m.hosts, 8);
  m.share = checkedShares(m.share);
  auto ifaces = netx::listIfaces(false);
  Context ctx = r.ctx.withTimeout(20s);
  OJson hosts = OJson::array();
  std::set<std::string> instances;
  for (auto& h : m.hosts) {
    OJson e = OJson::object();
    e["ip"] = h;
    ResFound f = resProbe(ctx, h, m.port);
    e["ok"] = f.found;
    putOmit(e, "product", f.product);
    e["kindLabel"] = netx::kindLabel(subnetKind(ifaces, h));
    if (f.found)
      instances.insert(f.product + "|" + f.clipId);
    else
      e["err"] = kNotFound;
    hosts.push_back(std::move(e));
  }
  OJson shares = OJson::array();
  for (auto& p : shareList(m)) {
    OJson e = OJson::object();
    e["path"] = p;
    try {
      // Uses r.ctx with 5 s for each path, so slow hosts that used up the 20 s above do not fail
      // the shares.
      shareWritable(p, 5s, r.ctx);
      e["ok"] = true;
    } catch (const std::exception& ex) {
      // Checked first so that a cancelled request is not reported as a fault of the share.
      r.ctx.check();
      e["ok"] = false;
      e["err"] = shareErr(ex);
    }
    shares.push_back(std::move(e));
  }
  OJson reply = OJson::object();
  reply["hosts"] = hosts.empty() ? OJson(nullptr) : hosts;
  reply["shares"] = shares.empty() ? OJson(nullptr) : shares;
  // Keys "P|17" and "P|17" leave one entry: same. "P|17" and "P|99" leave two: different machines.
  // Hosts that did not answer add nothing, so none found also gives true.
  reply["same"] = instances.size() < 2;
  writeJSON(w, 200, reply);
}

// Groups come out in candidate order, not in order of answering, because the scan only marks open
// slots and a single thread then walks them.
FindResult findResolume(const Context& ctx, const FindOptions& opt, const ProbeFn& probe) {
  // Candidates, each once, in order: typed, configured, neighbours, the sweep.
  std::vector<std::string> list;
  std::set<std::string> seen(opt.own.begin(), opt.own.end());
  for (auto* src : {&opt.extra, &opt.configured, &opt.neighbors, &opt.sweep})
    for (auto& raw : *src) {
      std::string a = trimSpace(raw);
      if (a.empty() || seen.count(a)) continue;
      seen.insert(a);
      list.push_back(a);
    }
  FindResult out;
  out.tried = static_cast<int>(list.size());

  // The port scan: at most opt.parallel connection attempts at once.
  std::vector<char> open(list.size(), 0);
  // Hands each index to exactly one worker, which alone writes that element of open, so no lock is
  // needed. The elements are char because the packed bits of vector<bool> would make neighbouring
  // writes race.
  std::atomic<size_t> next{0};
  std::atomic<int> inFlight{0}, most{0};
  auto worker = [&] {
    for (;;) {
      if (ctx.done()) return;
      size_t i = next++;
      if (i >= list.size()) return;
      int now = ++inFlight;
      // Raises most to now without a lock. With most 3 and now 5, a worker that writes 4 in
      // between makes the exchange fail and reload m, and it is tried again; had it written 6, the
      // loop would end.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      bool ok = resolume::reachable(ctx, list[i], opt.port, opt.connectLimit);
      --inFlight;
      if (ok) open[i] = 1;
    }
  };
  {
    // Leaving this block joins the threads, so open and most are final when read below.
    std::vector<std::jthread> pool;
    size_t workers = std::min<size_t>(static_cast<size_t>(opt.parallel), list.size());
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);
  }
  out.mostAtOnce = most.load();

  // Identification, one after another, then grouping by instance.
  std::map<std::string, size_t> byKey;
  std::vector<std::string> keys;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!open[i] || ctx.done()) continue;
    ResFound f = probe(ctx, list[i], opt.port);
    if (!f.found) continue;
    // Without a clip id the address itself is the key, so two such machines with equal products
    // stay separate.
    std::string key = f.clipId.empty() ? "ip|" + list[i] : f.product + "|" + f.clipId;
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      // An index is kept, not a pointer, because out.found may reallocate as it grows; the
      // reference below is taken only after the push.
      it = byKey.emplace(key, out.found.size()).first;
      out.found.push_back(FoundRes{.product = f.product});
    }
    FoundRes& fr = out.found[it->second];
    fr.hosts.push_back(FoundAddr{.ip = list[i], .kind = opt.kindOf ? opt.kindOf(list[i]) : "other"});
    // The first address of the group with a known name decides it.
    if (fr.known.empty())
      if (auto k = opt.known.find(list[i]); k != opt.known.end()) fr.known = k->second;
    if (fr.app.empty())
      if (auto a = opt.apps.find(list[i]); a != opt.apps.end()) fr.app = a->second;
  }
  // This computer's own Resolume, told apart by its first clip.
  if (!ctx.done()) {
    ResFound self = probe(ctx, "127.0.0.1", opt.port);
    // An empty clipId cannot identify this computer, so nothing is marked then.
    if (self.found && !self.clipId.empty())
      if (auto it = byKey.find(self.product + "|" + self.clipId); it != byKey.end()) out.found[it->second].self = true;
  }
  for (auto& f : out.found)
    std::stable_sort(f.hosts.begin(), f.hosts.end(), [](const FoundAddr& a, const FoundAddr& b) {
      // Higher priority comes first; the stable sort keeps candidate order among equal kinds.
      return netx::kindPriority(a.kind) > netx::kindPriority(b.kind);
    });
  return out;
}

}  // namespace cuebolt::node
