#include "node/views.h"

#include "node/node.h"
#include "node/peers.h"
#include "node/records.h"
#include "node/resmgr.h"
#include "node/standins.h"
#include "node/status.h"
#include "node/store.h"

namespace cuebolt::node {

namespace {

class NodeSource : public Hub::Source {
 public:
  explicit NodeSource(Node& n) : n_(n) {}
  std::string ownId() override { return n_.ID(); }
  std::optional<OJson> jobView(const std::string& job, const std::string& self) override {
    auto v = n_.store().View(job, self);
    if (!v) return std::nullopt;
    return toOJson(*v);
  }
  std::optional<OJson> item(const std::string& job, const std::string& node, int idx) override {
    auto it = n_.store().GetItem(job, node, idx);
    if (!it) return std::nullopt;
    return toOJson(*it);
  }
  OJson peerViews() override { return peerViewsJSON(n_); }
  OJson manualViews() override { return manualViewsJSON(n_); }
  OJson selfStatus() override { return toOJson(node::selfStatus(n_)); }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<Hub::Source> makeHubSource(Node& n) { return std::make_unique<NodeSource>(n); }

OJson peerViewsJSON(Node& n) { return cuebolt::toOJson(peerViews(n)); }

OJson manualViewsJSON(Node& n) { return cuebolt::toOJson(n.peers().list(false)); }

OJson jobViewsJSON(Node& n, size_t limit) {
  return cuebolt::toOJson(n.store().Views(n.ID(), static_cast<int64_t>(limit)));
}

}  // namespace cuebolt::node
