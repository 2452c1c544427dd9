#pragma once
#include <cstddef>
#include <memory>

#include "base/json.h"
#include "node/hub.h"

namespace cuebolt::node {

class Node;

// What the hub reads of a node: job and item views, peer views, the status.
std::unique_ptr<Hub::Source> makeHubSource(Node& n);

// The lists pages load with their snapshot, as JSON: the peer views, the manual
// addresses without the internal ones, and the newest jobs (newest first, at most
// limit).
OJson peerViewsJSON(Node& n);
OJson manualViewsJSON(Node& n);
OJson jobViewsJSON(Node& n, size_t limit);

}  // namespace cuebolt::node
