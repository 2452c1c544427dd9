#pragma once
#include <memory>

#include "node/hub.h"

namespace cuebolt::node {

class Node;

// What the hub reads of a node: job and item views, peer views, the status.
std::unique_ptr<Hub::Source> makeHubSource(Node& n);

}  // namespace cuebolt::node
