#pragma once
// Routes of running jobs at their origin. The origin is the authority on every route
// of its job: it changes one on an operator's request (Jobs::reroute), pushes it to
// the receiver and answers the receiver's pulls; the receiver's side is
// receive/routing.h.
#include <string>
#include <tuple>

#include "node/common/records.h"

namespace cuebolt::node {

// The body of a route change (page and peer).
struct RerouteReq {
  std::string job;
  std::string node;
  std::string kind;
  static constexpr auto kFields = std::tuple{
      field("job", &RerouteReq::job),
      field("node", &RerouteReq::node),
      field("kind", &RerouteReq::kind),
  };
};

}  // namespace cuebolt::node
