#pragma once
// LAN discovery: nodes of one group find each other without any setup.
//
// Every node sends its Announce as one JSON datagram on the discovery port, by IPv4
// broadcast on each local interface that can broadcast and by IPv6 multicast to the
// link-local group ff02::4044 on each interface with a link-local address. A query
// ("q") asks every node that hears it to answer at once; an announcement ("a") goes
// out every 2 s and answers a query. Datagrams of other applications, of other
// groups and the node's own (they come back by loop-back) are dropped; every other
// one is handed to the owner with the sender's address key and the local interface
// it came through.
//
// Threads: run is the service's loop and returns when its context ends; it runs
// the IPv4 listener and one reader per multicast socket on threads of its own and
// joins them all before returning. The Mediator is called from those threads,
// never with the service's lock held. kick, ifaces, listening and sendError may be
// called from any thread at any time. Destroy the service only after run returned.
//
// With BOLTCUE_QUIET set to a non-empty value run returns at once and nothing is
// sent or opened: ifaces stays empty, listening false, sendError empty.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "netx/announce.h"
#include "netx/ifaces.h"

namespace cuebolt::netx {

inline constexpr int kDefaultDiscoveryPort = 40404;

class Discovery {
 public:
  // What the service needs from its owner.
  class Mediator {
   public:
    virtual ~Mediator() = default;
    // The owner's own record; the service sets "app" and "t" on what it sends.
    virtual Announce self() = 0;
    // An accepted datagram (query or announcement): the sender's address key
    // (addrKey form), and the local interface it came through when found.
    virtual void onAnnounce(const Announce& a, const std::string& key, const Iface& via, bool found) = 0;
    // An info line for the node's log.
    virtual void logf(const std::string& line) {}
    // The clock that ages the kept send error.
    virtual Clock::time_point now() { return Clock::now(); }
  };

  static std::unique_ptr<Discovery> create(Mediator& m, int port = kDefaultDiscoveryPort);
  virtual ~Discovery() = default;

  virtual int port() const = 0;
  // The discovery loop; returns when ctx ends.
  virtual void run(const Context& ctx) = 0;
  // Re-read the interfaces at once and send a query. Never blocks; a kick while
  // one is pending, or before run started, does nothing.
  virtual void kick() = 0;
  // The current IPv4 interfaces (empty before the first refresh).
  virtual std::vector<Iface> ifaces() const = 0;
  // The IPv6 link-local interfaces it sends on (empty before the first refresh).
  virtual std::vector<Iface6> ifaces6() const = 0;
  // Whether the IPv4 listener is open.
  virtual bool listening() const = 0;
  // The last send error that names a missing route or a refused permission, while
  // it is at most 30 s old; else "".
  virtual std::string sendError() const = 0;
};

}  // namespace cuebolt::netx
