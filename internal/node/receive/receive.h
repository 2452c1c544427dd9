#pragma once
// The waits of a receive: how long it backs off between passes, how long the body of
// a download may stay silent, when a receive without a route gives up, and how the
// origin's hash is asked for. The node holds one set; tests shorten them.
//
// FOLDER node/receive: the receiving side of jobs (receiver.h) and what receiving a
// file rests on: its waits, landing names and their environment, free space.
#include <exception>

#include "base/context.h"

namespace cuebolt::node {

struct ReceiveTimes {
  Duration backoff = 1s;            // the first wait after a failed pass; doubles
  Duration backoffLimit = 15s;      // no doubling at or above this (unrouted)
  Duration routedBackoffLimit = 4s; // the same for a receive along a route
  Duration idle = 0s;               // silent body of an unrouted download (0: the download's own 30 s)
  Duration routedIdle = 12s;        // silent body of a routed download
  Duration giveUp = 30min;          // no progress this long without a route: the receive fails
  Duration routeWait = 2s;          // between looks for a usable route
  Duration hashDeadline = 1h;       // the origin must have the hash by then
  Duration hashNotReady = 1s;       // before asking again after a "not ready" answer
  Duration hashFailed = 3s;         // before asking again after a failed call
  Duration hashCall = 30s;          // one hash request (it waits up to 20 s at the origin)
  Duration shareRetry = 5s;         // between looks at an agentless node's own share
  Duration routeSharePause = 2s;    // between looks at the share a route names
};

// Whether a failure means the disk is full: the system's code for it anywhere in the
// cause chain, or the wording systems use for it.
bool isDiskFull(const std::exception_ptr& e);

}  // namespace cuebolt::node
