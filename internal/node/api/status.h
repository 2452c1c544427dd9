#pragma once
// What pages and other parts ask about this node: its status record and the peer
// list as pages see it. Neither fails; each reads a fresh copy of the configuration
// and takes the locks of its sources one after the other, never two at once.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "netx/ifaces.h"
#include "node/api/api.h"
#include "node/jobs/watch.h"
#include "node/peers/peers.h"
#include "node/remote/manager.h"
#include "node/placement/resmgr.h"

namespace cuebolt::node {

// One local IPv4 address as pages see it.
struct IfaceView {
  std::string name, label, kind, kindLabel, ip;
  static constexpr auto kFields = std::tuple{
      field("name", &IfaceView::name),
      field("label", &IfaceView::label),
      field("kind", &IfaceView::kind),
      field("kindLabel", &IfaceView::kindLabel),
      field("ip", &IfaceView::ip),
  };
};

struct SelfStatus {
  std::string id, name, os, ver, group;
  int port = 0;
  int64_t boot = 0;
  ResStatus res;
  std::vector<IfaceView> ifaces;
  bool listening = false;
  std::string netErr;
  std::string mediaRoot, configDir;
  uint64_t free = 0;
  bool receive = false, selfOff = false;
  std::vector<std::string> copyOff;
  bool lockDrop = false, lockCopy = false, locked = false;
  int lockedSlots = 0;  // a count
  bool autoApply = false;
  std::string livePolicy;
  WatchStatus watch;
  int goroutines = 1;
  double heapMB = 0;
  int busy = 0;
  int64_t speedLimit = 0;
  std::map<std::string, std::string> songNames;
  std::vector<std::string> blocked;
  static constexpr auto kFields = std::tuple{
      field("id", &SelfStatus::id),
      field("name", &SelfStatus::name),
      field("os", &SelfStatus::os),
      field("ver", &SelfStatus::ver),
      field("group", &SelfStatus::group),
      field("port", &SelfStatus::port),
      field("boot", &SelfStatus::boot),
      field("res", &SelfStatus::res),
      field("ifaces", &SelfStatus::ifaces, IfEmpty::Null),
      field("listening", &SelfStatus::listening),
      field("netErr", &SelfStatus::netErr, IfEmpty::Omit),
      field("mediaRoot", &SelfStatus::mediaRoot),
      field("configDir", &SelfStatus::configDir),
      field("free", &SelfStatus::free),
      field("receive", &SelfStatus::receive),
      field("selfOff", &SelfStatus::selfOff),
      field("copyOff", &SelfStatus::copyOff),
      field("lockDrop", &SelfStatus::lockDrop),
      field("lockCopy", &SelfStatus::lockCopy),
      field("locked", &SelfStatus::locked),
      field("lockedSlots", &SelfStatus::lockedSlots),
      field("autoApply", &SelfStatus::autoApply),
      field("livePolicy", &SelfStatus::livePolicy),
      field("watch", &SelfStatus::watch),
      field("goroutines", &SelfStatus::goroutines),
      field("heapMB", &SelfStatus::heapMB),
      field("busy", &SelfStatus::busy),
      field("speedLimit", &SelfStatus::speedLimit),
      field("songNames", &SelfStatus::songNames, IfEmpty::Omit),
      field("blocked", &SelfStatus::blocked, IfEmpty::Omit),
  };
};

SelfStatus selfStatus(Api& n);
// The peer table's views with the excluded peers marked, the link in use chosen
// per peer, and an agentless machine of this node shown with its share links.
std::vector<PeerView> peerViews(Api& n);
}  // namespace cuebolt::node
