/*
 * Turns store, peer and status records into JSON for the hub and for page snapshots; the HubSource
 * overrides dereference the pointer set by bind, so none may run before it.
 */
#include "node/api/views.h"

#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/status.h"
#include "node/common/records.h"
#include "node/hub/hub.h"
#include "node/state/store.h"
#include "node/peers/peers.h"
#include "node/remote/manager.h"
#include "node/placement/resmgr.h"

namespace cuebolt::node {

std::string HubSource::ownId() { return a().node.id(); }

// A job the store does not return comes back as nullopt, never as a JSON null.
std::optional<OJson> HubSource::jobView(const std::string& job, const std::string& self) {
  auto v = a().store.view(job, self);
  if (!v) return std::nullopt;
  return toOJson(*v);
}

std::optional<OJson> HubSource::item(const std::string& job, const std::string& node, int idx) {
  auto it = a().store.getItem(job, node, idx);
  if (!it) return std::nullopt;
  return toOJson(*it);
}

OJson HubSource::peerViews() { return peerViewsJSON(a()); }
OJson HubSource::manualViews() { return manualViewsJSON(a()); }
// The node:: qualifier is needed: inside the class the plain name finds this member, which takes
// no argument.
OJson HubSource::selfStatus() { return toOJson(node::selfStatus(a())); }

OJson peerViewsJSON(Api& n) { return cuebolt::toOJson(peerViews(n)); }

OJson manualViewsJSON(Api& n) { return cuebolt::toOJson(n.peers.list(false)); }

OJson jobViewsJSON(Api& n, size_t limit) {
  return cuebolt::toOJson(n.store.views(n.node.id(), static_cast<int64_t>(limit)));
}

}  // namespace cuebolt::node
