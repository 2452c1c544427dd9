/*
 * Turns what a node knows of jobs, items, peers and its own status into JSON, for the hub through
 * HubSource and for page loads through free functions. HubSource uses the same free functions for
 * peers and manual addresses, so both readers get one form.
 */
#include "node/views.h"

#include "node/api.h"
#include "node/auth.h"
#include "node/hub.h"
#include "node/peers.h"
#include "node/records.h"
#include "node/resmgr.h"
#include "node/standins.h"
#include "node/status.h"
#include "node/store.h"

namespace cuebolt::node {

std::string HubSource::ownId() { return a().node.ID(); }

std::optional<OJson> HubSource::jobView(const std::string& job, const std::string& self) {
  // An unknown job gives nullopt, not a JSON null, so the caller can tell it apart.
  auto v = a().store.View(job, self);
  if (!v) return std::nullopt;
  return toOJson(*v);
}

std::optional<OJson> HubSource::item(const std::string& job, const std::string& node, int idx) {
  auto it = a().store.GetItem(job, node, idx);
  if (!it) return std::nullopt;
  return toOJson(*it);
}

OJson HubSource::peerViews() { return peerViewsJSON(a()); }
OJson HubSource::manualViews() { return manualViewsJSON(a()); }
OJson HubSource::selfStatus() { return toOJson(node::selfStatus(a())); }

OJson peerViewsJSON(Api& n) { return cuebolt::toOJson(peerViews(n)); }

OJson manualViewsJSON(Api& n) { return cuebolt::toOJson(n.peers.list(false)); }

OJson jobViewsJSON(Api& n, size_t limit) {
  return cuebolt::toOJson(n.store.Views(n.node.ID(), static_cast<int64_t>(limit)));
}

}  // namespace cuebolt::node
