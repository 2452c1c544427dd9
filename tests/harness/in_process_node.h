#pragma once
// A node object in the test's own process.
#include <memory>
#include <string>

#include "node/common/config.h"
#include "node/core/node.h"

namespace cuebolt::test {

// As node::Node::create, with the node's priority left as it is. A started node
// lowers every thread of its process, which on a show machine is the node alone;
// here the process is also the test, whose own requests and clocks would then
// starve behind any other work on a loaded machine.
inline std::unique_ptr<node::Node> createNode(const std::string& dir, bool echo, int port, bool embedded) {
  auto n = node::Node::create(dir, echo, port, embedded);
  n->cfg().update([](node::Config& c) { c.lowPriority = false; });
  return n;
}

}  // namespace cuebolt::test
