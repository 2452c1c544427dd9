#pragma once
// Links between nodes. Two machines of a crew are often joined by several networks
// at once (a Thunderbolt bridge, a direct cable, the LAN, Wi-Fi, a typed-in routed
// address). The addresses the peer table holds for a peer become links, one per
// link kind with the best address of that kind; a peer's link is the operator's
// choice when that link exists, else the first one that is up; and a new job gets,
// per receiver, a route that pins the transfer to one link and its two addresses.
//
// Within one kind the best address is: fresh (heard within 18 s) before stale, then
// IPv4 before IPv6, then the most recently heard.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/peers/peers.h"

namespace cuebolt::node {

// The text before the first "%" (all of it when there is none).
std::string stripZone(std::string_view addr);

// Link kind to the best address of that kind; addresses without a kind are skipped.
std::map<std::string, PeerAddr> bestOfKind(const std::map<std::string, PeerAddr>& addrs, int64_t now);
// A peer's links, ordered by sortLinks.
std::vector<LinkView> linksOf(const Peer& p, int64_t now);
// Link priority, highest first, then address text; stable.
void sortLinks(std::vector<LinkView>& links);

// The link kind to use: `chosen` (the operator's pick) when a link of that kind
// exists, up or not; else the first link that is up; else the first link; else "".
std::string pickedLink(const std::string& chosen, const std::vector<LinkView>& links);

}  // namespace cuebolt::node
