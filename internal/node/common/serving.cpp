/*
 * Lists interfaces through one load of the discovery pointer, so test and call agree.
 */
#include "node/common/serving.h"

#include "netx/discovery.h"

namespace cuebolt::node {

std::vector<netx::Iface> Serving::ifaces() const {
  if (auto* d = disc()) return d->ifaces();
  return netx::listIfaces(false);
}

}  // namespace cuebolt::node
