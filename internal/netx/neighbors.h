#pragma once
// Addresses worth trying when searching the LAN for machines that run no node:
// the neighbours the system already knows of.
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netx/ip.h"

namespace cuebolt::netx {

// The IPv4 neighbours in the system's neighbour table; empty when it cannot be read.
std::vector<IPAddr> neighbors(const Context& ctx);

// Every dotted IPv4 address in a neighbour-table text that can be a host
// (first octet 1..223, last octet neither 0 nor 255, not loopback), once each, in
// order of first appearance.
std::vector<IPAddr> parseNeighbors(std::string_view text);

}  // namespace cuebolt::netx
