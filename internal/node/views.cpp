#include "node/views.h"

#include "netx/announce.h"
#include "node/config.h"
#include "node/node.h"
#include "node/standins.h"

namespace cuebolt::node {

namespace {

class NodeSource : public Hub::Source {
 public:
  explicit NodeSource(Node& n) : n_(n) {}
  std::string ownId() override { return n_.ID(); }
  // Jobs and items come with the job store; until then there are none to show.
  std::optional<OJson> jobView(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<OJson> item(const std::string&, const std::string&, int) override { return std::nullopt; }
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
