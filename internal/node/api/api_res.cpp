// The Resolume routes of the peer API and the page API: the clip index, how a file
// name would be placed, a rescan, and the deck, of this node or of another one.
#include <fmt/format.h>

#include <thread>

#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/nodetasks.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "node/placement/resviews.h"

namespace cuebolt::node {

// Answers for the clip index, file name placement, rescan and deck come from this node or are
// fetched from another. The h handlers answer for this node; uIndex, uDeck and uRescan pass to
// them when the requested node is empty or this one, and otherwise call the peer through peerJSON,
// turning a failed call into 502. uResolve instead asks this node and the online peers at once and
// merges the answers. urlQuery prepares text for such a peer path by escaping only the characters
// handled below, each once: "50% a" becomes "50%25%20a", and UTF-8 bytes pass unchanged.
std::string urlQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      default: out += ch;
    }
  }
  return out;
}

// Status, slots and config are read by separate calls, so the view may combine slightly different
// moments.
OJson indexView(const ResMgr& res, ConfigStore& cfg) {
  ResStatus st = res.status();
  auto slots = res.slots();
  Config c = cfg.get();
  OJson conflicts = OJson::object();
  // Without slots no index is built and conflicts stays an empty object, while slots itself is
  // sent as null.
  if (!slots.empty())
    for (auto& [prefix, count] : match::buildIndex(slots)->conflicts()) conflicts[prefix] = count;
  OJson j;
  j["node"] = c.nodeId;
  j["name"] = c.nodeName;
  j["info"] = toOJson(st.index);
  j["online"] = st.online;
  if (slots.empty()) {
    j["slots"] = nullptr;
  } else {
    j["slots"] = OJson::array();
    for (auto& s : slots) j["slots"].push_back(match::toOJson(s));
  }
  j["conflicts"] = conflicts;
  j["locked"] = c.locked;
  j["lockedSlots"] = c.lockedSlots.empty() ? OJson(nullptr) : cuebolt::toOJson(c.lockedSlots);
  return j;
}

// A disabled Resolume or a failed resolve is reported in err, with node and name already set, so
// the entry can still be attributed in a list of several nodes.
ResolveView resolveView(ResMgr& rm, Placer& placer, ConfigStore& cfg, const Context& ctx, const std::string& fileName) {
  Config c = cfg.get();
  ResolveView v;
  v.node = c.nodeId;
  v.name = c.nodeName;
  if (!c.useResolume) {
    v.err = "máy này không dùng Resolume";
    return v;
  }
  Resolution res;
  try {
    res = rm.resolve(ctx, fileName, c.rules);
  } catch (const std::exception& e) {
    v.err = errorText(e);
    return v;
  }
  for (auto& g : res.result.groups) v.files.push_back(g.name);
  v.cands = candidates(res.result);
  // The view shows every cell the file would go to, those that play the same old
  // file included, but the kind the name itself resolved to.
  FileSpec file;
  file.name = fileName;
  file.prefix = match::prefixOf(fileName);
  // Only slots and reason use the expanded result; files, cands and kind keep what the name alone
  // gave.
  match::Result expanded = placer.expandSameFile(ctx, {}, res.result, file);
  v.slots = slotLabels(expanded.slots());
  v.kind = res.result.kind;
  v.reason = expanded.reason;
  return v;
}

namespace {

// An empty id means this node.
bool isSelf(Api& n, const std::string& id) { return id.empty() || id == n.cfg.get().nodeId; }

// An unsigned decimal query value; absent or malformed gives 0.
uint64_t queryU64(const Request& r, std::string_view key) {
  std::string s = r.query(key);
  // The largest uint64_t has 20 digits, so longer text is refused unread, leading zeros included.
  if (s.empty() || s.size() > 20) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, d = 5 passes and gives
    // exactly UINT64_MAX; d = 6 lowers the bound to 1844674407370955160 and the result is 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Calls another node's peer API and gives its JSON reply, keys in the order the
// peer wrote them.
OJson peerJSON(Api& n, const Context& ctx, const std::string& id, const char* method, const std::string& path,
               const CallBody& body, Duration timeout) {
  // Stays null until the callback has parsed a reply.
  OJson out;
  n.client.peerCall(ctx, id, method, path, body, timeout, [&out](const std::string& reply) { out = OJson::parse(reply); });
  return out;
}

}  // namespace

void hIndex(Api& n, ResponseWriter& w, Request&) { writeJSON(w, 200, indexView(n.res, n.cfg)); }

void hResolve(Api& n, ResponseWriter& w, Request& r) {
  // Longer than the 12 s uResolve grants a peer call, so an asking node gives up first.
  auto ctx = r.ctx.withTimeout(20s);
  writeJSON(w, 200, toOJson(resolveView(n.res, n.placer, n.cfg, ctx, r.query("name"))));
}

void hRescan(Api& n, ResponseWriter& w, Request&) {
  // The OK says only that a rescan was requested, not that it has finished.
  n.res.rescanInBackground();
  writeOK(w);
}

void hDeck(Api& n, ResponseWriter& w, Request& r) {
  writeJSON(w, 200, resolume::toOJson(n.res.deckView(queryU64(r, "since"), queryU64(r, "shape"))));
}

void uRescan(Api& n, ResponseWriter& w, Request& r) {
  std::string node;
  try {
    field(readJSON(r, 4096), "node", node);
  } catch (const Error&) {
    node.clear();  // a bad body counts as this node
  }
  if (isSelf(n, node)) return hRescan(n, w, r);
  try {
    // The reply's content is dropped; only the success of the call matters.
    peerJSON(n, r.ctx, node, "POST", "/api/v1/rescan", OJson::object(), 5s);
  } catch (const std::exception& e) {
    return writeErr(w, 502, errorText(e));
  }
  writeOK(w);
}

void uIndex(Api& n, ResponseWriter& w, Request& r) {
  std::string node = r.query("node");
  if (isSelf(n, node)) return hIndex(n, w, r);
  OJson view;
  try {
    view = peerJSON(n, r.ctx, node, "GET", "/api/v1/index", std::nullopt, 20s);
  } catch (const std::exception& e) {
    return writeErr(w, 502, errorText(e));
  }
  writeJSON(w, 200, view);
}

// One thread per online peer plus one for this node, so a slow peer does not delay asking the
// others. The 12 s of a peer call fits within the 15 s overall.
void uResolve(Api& n, ResponseWriter& w, Request& r) {
  std::string name = trimSpace(r.query("name"));
  if (name.empty()) return writeErr(w, 400, "nhập tên file");
  auto ctx = r.ctx.withTimeout(15s);
  Mutex mu;
  OJson list = OJson::array();
  // Called from several threads, so mu guards list; entries appear in order of completion.
  auto add = [&](OJson entry) {
    MutexLock g(mu);
    list.push_back(std::move(entry));
  };
  // Declared after mu, list, ctx and name, which the tasks use by reference: on an early exit the
  // threads are joined before those are destroyed.
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] { n.tasks.guard("resolve", [&] { add(toOJson(resolveView(n.res, n.placer, n.cfg, ctx, name))); }); });
  for (const std::string& id : n.peers.onlineIDs()) {
    // id is copied because the loop's reference ends before the thread may have read it.
    tasks.emplace_back([&, id] {
      n.tasks.guard("resolve", [&] {
        try {
          // Unescaped, the name "a&b.mov" would reach the peer as "a".
          add(peerJSON(n, ctx, id, "GET", "/api/v1/resolve?name=" + urlQuery(name), std::nullopt, 12s));
        } catch (const std::exception& e) {
          // An unreachable peer still gets an entry, with the error in place of cells.
          ResolveView failed;
          failed.node = id;
          failed.name = n.peers.name(id);
          failed.err = shortErr(e);
          add(toOJson(failed));
        }
      });
    });
  }
  // Must come before list is read below, which happens without the lock.
  tasks.clear();  // joins every task
  writeJSON(w, 200, list);
}

void uDeck(Api& n, ResponseWriter& w, Request& r) {
  std::string node = r.query("node");
  if (isSelf(n, node)) return hDeck(n, w, r);
  OJson view;
  try {
    // The numbers are parsed and written anew, so malformed text such as "abc" goes to the peer as
    // 0.
    view = peerJSON(n, r.ctx, node, "GET",
                    fmt::format("/api/v1/deck?since={}&shape={}", queryU64(r, "since"), queryU64(r, "shape")),
                    std::nullopt, 8s);
  } catch (const std::exception& e) {
    return writeErr(w, 502, errorText(e));
  }
  writeJSON(w, 200, view);
}

}  // namespace cuebolt::node
