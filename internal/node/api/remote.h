#pragma once
// Finding and recognising Resolume webservers for the agentless-machine calls of the
// operator page (api_remote.cpp holds the handlers).
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace cuebolt::node {

// What resProbe learnt of one address.
struct ResFound {
  bool found = false;
  std::string product;  // "Arena 7.18.0"
  std::string clipId;   // the id of the clip in layer 1, column 1, as its number's text; "" when none
};

// A Resolume webserver at host:port: GET /product answers 200 with a product name
// (then the first clip's id is read too). A connection of its own, at most 700 ms
// to connect and 2.5 s per request; nothing reaches the caller but "not found".
ResFound resProbe(const Context& ctx, const std::string& host, int port);

// Both share lists give the same text joined with line feeds.
bool sameShare(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct FoundAddr {
  std::string ip;
  std::string kind;
};
struct FoundRes {
  std::vector<FoundAddr> hosts;  // best link kind first
  std::string product;
  std::string known;  // a configured machine's name
  std::string app;    // a peer node's name
  bool self = false;  // this computer's own Resolume
};
struct FindResult {
  std::vector<FoundRes> found;
  int tried = 0;
  int mostAtOnce = 0;  // the most connection attempts that ran at once
};

struct FindOptions {
  int port = 8080;
  // Candidates in this order; own addresses are left out.
  std::vector<std::string> extra, configured, neighbors, sweep, own;
  std::map<std::string, std::string> known;  // address → configured machine's name
  std::map<std::string, std::string> apps;   // address → peer node's name
  std::function<std::string(const std::string&)> kindOf;
  int parallel = 64;
  Duration connectLimit = std::chrono::milliseconds(600);
};

using ProbeFn = std::function<ResFound(const Context&, const std::string& host, int port)>;

// Scans the candidates' port (opt.parallel at a time, each within connectLimit),
// identifies the open ones with probe one after another, and groups the addresses
// of one Resolume instance (same product and first clip id) into one machine. ctx
// bounds the whole search.
FindResult findResolume(const Context& ctx, const FindOptions& opt, const ProbeFn& probe);

}  // namespace cuebolt::node
