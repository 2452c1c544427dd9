#pragma once
// Guests: browsers signed in with the guest password. A guest may send files it
// uploaded itself (they lie in "Khách gửi " batch folders of the staging folder) to
// machines that take them, and replace single clips; nothing else. The page API asks
// guestJob about every job request a guest makes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/fields.h"
#include "base/json_fwd.h"
#include "node/api/api.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

struct Config;
struct JobRequest;

// The name of every guest upload batch folder begins with this (trailing space
// included).
inline constexpr const char* kGuestBatchPrefix = "Khách gửi ";

// Whether path is a guest batch folder under root (folder = true), or lies inside
// one at any depth (folder = false). The batch folder may sit in root itself or in
// its staging folder. Decided by the names alone.
bool guestBatch(const fs::path& root, const fs::path& path, bool folder);

// Whether clip replacement is locked on a machine: this node (empty id or its own
// id) by its configuration, a known peer by what it announced, an unknown id never.
bool targetLocked(Api& n, const std::string& id);

// One machine as the guest page lists it.
struct GuestMachine {
  std::string id, name, os;
  bool self = false, online = false;
  std::string res;
  bool locked = false;
  std::string kind, kindLabel;
  int64_t clips = 0;
  bool agentless = false;
  std::string ver;
  bool old = false;
  bool noRecv = false;
  std::vector<LinkView> links;
  std::string link;
  static constexpr auto kFields = std::tuple{
      field("id", &GuestMachine::id),
      field("name", &GuestMachine::name),
      field("os", &GuestMachine::os),
      field("self", &GuestMachine::self),
      field("online", &GuestMachine::online),
      field("res", &GuestMachine::res),
      field("locked", &GuestMachine::locked),
      field("kind", &GuestMachine::kind, IfEmpty::Omit),
      field("kindLabel", &GuestMachine::kindLabel, IfEmpty::Omit),
      field("clips", &GuestMachine::clips, IfEmpty::Omit),
      field("agentless", &GuestMachine::agentless, IfEmpty::Omit),
      field("ver", &GuestMachine::ver, IfEmpty::Omit),
      field("old", &GuestMachine::old, IfEmpty::Omit),
      field("noRecv", &GuestMachine::noRecv, IfEmpty::Omit),
      field("links", &GuestMachine::links, IfEmpty::Omit),
      field("link", &GuestMachine::link, IfEmpty::Omit),
  };
};

// What the guest rules read of the node, once per request.
struct GuestWorld {
  struct Peer {
    std::string id;
    bool online = false;
    bool recv = false;
    bool excluded = false;
  };
  std::string selfId;
  std::vector<Peer> peers;                              // the page's peer views, in their order
  std::function<bool(const std::string&)> locked;       // targetLocked of a peer id
  std::function<std::string(const std::string&)> name;  // display name of a peer id
};

// The guest rules on a job request. Accepted: the request is rewritten for the
// guest (targets, self, the guest mark, no approval, a guest label) and the result
// is the empty text. Refused: the request is left as it was and the result is the
// text POST /ui/job answers with 403.
std::string guestRules(const Config& c, const GuestWorld& world, JobRequest& req);

// guestRules with the node's configuration and peer table.
std::string guestJob(Api& n, JobRequest& req);

}  // namespace cuebolt::node
