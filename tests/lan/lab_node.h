#pragma once
// A real node program inside one member of a network-namespace lab, with discovery
// on, and the raw calls a third machine of the link makes to it: what the namespace
// tests of whole programs share (and the benchmark that floods a node from a third
// machine).
//
// Every call here runs in the calling thread's namespace unless it names a member:
// LabNode's own calls go from its member's namespace to its loopback, as the
// operator at that machine would call.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "node/common/config.h"
#include "support/netns.h"

namespace cuebolt::test::lan {

using testsupport::NetnsLab;

struct LabNode {
  // Configures a node of group "cbt" named "node <member>" with a media folder of
  // its own (setup may change any of it), then starts it on `port` in the member.
  LabNode(const NetnsLab& lab, int member, int port, const std::function<void(node::Config&)>& setup = {});
  // Starts the program again after proc->stop() (a kill included).
  void start();

  // The operator's state snapshot, and one peer's view in it (null when not listed).
  Json state() const;
  Json peer(const std::string& peerId) const;
  bool online(const std::string& peerId) const;
  // The node's log lines as its page reads them.
  Json logs() const;
  fs::path media() const { return dir.path() / "media"; }

  const NetnsLab& lab;
  int member;
  int port;
  TempDir dir;
  std::string id;
  std::unique_ptr<NodeProcess> proc;
};

// A TCP connection to ip:port (IPv4 or IPv6), from the address `from` when given;
// rcvbuf > 0 shrinks the receive buffer before connecting (so the window the far
// end sees is small too). -1 when it fails.
int dial(const std::string& ip, int port, const std::string& from = "", int rcvbuf = 0);
// Sends every byte it can, never raising a signal.
void sendAll(int fd, const std::string& bytes);

// One exchange on a connection, which it closes: the reply's status (-1 when none
// came within `bound`, which is for a hang) and how long it took.
struct Timed {
  int status = -1;
  double secs = 0;
};
Timed exchange(int fd, const std::string& request, Duration bound = 20s);
// The same on a fresh connection from `from` (dial time included).
Timed timed(const std::string& ip, int port, const std::string& from, const std::string& request,
            Duration bound = 20s);

}  // namespace cuebolt::test::lan
