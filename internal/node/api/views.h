#pragma once
#include <cstddef>
#include <memory>

#include "base/json.h"
#include "node/api/api.h"
#include "node/hub/hub.h"

namespace cuebolt::node {

// What the hub reads of a node: job and item views, peer views, the status. It is
// made before the services it reads (the hub is one of them) and bound to them
// once they all exist, before anything can run a delivery pass.
class HubSource final : public Hub::Source {
 public:
  void bind(Api& a) { a_ = &a; }
  std::string ownId() override;
  std::optional<OJson> jobView(const std::string& job, const std::string& self) override;
  std::optional<OJson> item(const std::string& job, const std::string& node, int idx) override;
  OJson peerViews() override;
  OJson manualViews() override;
  OJson selfStatus() override;

 private:
  Api& a() { return *a_; }
  Api* a_ = nullptr;
};

// The lists pages load with their snapshot, as JSON: the peer views, the manual
// addresses without the internal ones, and the newest jobs (newest first, at most
// limit).
OJson peerViewsJSON(Api& n);
OJson manualViewsJSON(Api& n);
OJson jobViewsJSON(Api& n, size_t limit);

}  // namespace cuebolt::node
