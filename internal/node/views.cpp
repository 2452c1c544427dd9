#include "node/views.h"

#include "netx/announce.h"
#include "node/config.h"
#include "node/node.h"
#include "node/records.h"
#include "node/standins.h"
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
  OJson peerViews() override { return OJson::array(); }
  OJson manualViews() override { return OJson::array(); }
  // The node's own presence, until the full status record exists.
  OJson selfStatus() override {
    OJson s = toOJson(n_.announce());
    s["res"] = toOJson(n_.res().Status());
    return s;
  }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<Hub::Source> makeHubSource(Node& n) { return std::make_unique<NodeSource>(n); }

}  // namespace cuebolt::node
