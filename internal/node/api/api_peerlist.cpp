// The manual peer list and the discovery nudge of the operator page.
#include <algorithm>

#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

namespace {

constexpr size_t kBodyCap = 4096;

struct AddrReq {
  std::string addr;
  static constexpr auto kFields = std::tuple{field("addr", &AddrReq::addr)};
};

struct ExcludeReq {
  std::string id;
  bool excluded = false;
  static constexpr auto kFields = std::tuple{field("id", &ExcludeReq::id), field("excluded", &ExcludeReq::excluded)};
};

// A change of the manual list. The peer list follows it even when the file
// cannot be saved: the store keeps the change in memory.
void changeManual(Api& n, const std::function<void(Config&)>& change) {
  try {
    n.cfg.update(change);
  } catch (const Error&) {
  }
  n.peers.setManual(n.cfg.get().manualPeers);
  n.hub.peers();
}

}  // namespace

void uPeerAdd(Api& n, ResponseWriter& w, Request& r) {
  AddrReq req;
  readJSON(r, req, kBodyCap);
  try {
    parseManual(req.addr);
  } catch (const Error& e) {
    return writeErr(w, 400, e.text());
  }
  std::string addr = trimSpace(req.addr);
  changeManual(n, [&](Config& c) { c.manualPeers.push_back(addr); });
  writeOK(w);
}

void uPeerRemove(Api& n, ResponseWriter& w, Request& r) {
  AddrReq req;
  readJSON(r, req, kBodyCap);
  changeManual(n, [&](Config& c) { std::erase(c.manualPeers, req.addr); });
  writeOK(w);
}

void uPeerExclude(Api& n, ResponseWriter& w, Request& r) {
  ExcludeReq req;
  readJSON(r, req, kBodyCap);
  try {
    n.cfg.update([&](Config& c) {
      std::vector<std::string> list = c.excluded.value_or(std::vector<std::string>{});
      std::erase(list, req.id);
      if (req.excluded) list.push_back(req.id);
      c.excluded = std::move(list);
    });
  } catch (const Error&) {
  }
  n.hub.peers();
  n.hub.status();
  writeOK(w);
}

void uKick(Api& n, ResponseWriter& w, Request&) {
  n.node.kickDiscovery();
  writeOK(w);
}

}  // namespace cuebolt::node
