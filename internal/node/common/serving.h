#pragma once
// The node as it serves: the HTTP port it bound and the discovery service while one
// runs. The node sets both when it starts and clears them when it stops; the
// services that name this node to others, or pick the interface towards an
// address, read them. Both are single atomic values: no lock.
#include <atomic>
#include <vector>

#include "netx/ifaces.h"

namespace cuebolt::netx {
class Discovery;
}

namespace cuebolt::node {

// The node's network interfaces.
class Interfaces {
 public:
  virtual ~Interfaces() = default;
  virtual std::vector<netx::Iface> ifaces() const = 0;
};

class Serving final : public Interfaces {
 public:
  Serving() = default;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // The bound HTTP port; 0 before the node serves.
  int port() const { return port_.load(); }
  void setPort(int port) { port_.store(port); }
  // The discovery service; null while none runs. It outlives every reader's call:
  // the node clears it here before it destroys the service, after its tasks ended.
  netx::Discovery* disc() const { return disc_.load(); }
  void setDisc(netx::Discovery* d) { disc_.store(d); }
  // The discovery service's interfaces, or (without one) a fresh listing.
  std::vector<netx::Iface> ifaces() const override;

 private:
  std::atomic<int> port_{0};
  std::atomic<netx::Discovery*> disc_{nullptr};
};

}  // namespace cuebolt::node
