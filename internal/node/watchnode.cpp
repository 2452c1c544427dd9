/*
 * Passes the watcher's requests on to the node's configuration, job creation and hub, and keeps no
 * state itself.
 */
#include "node/watchnode.h"

#include "node/config.h"
#include "node/hub.h"
#include "node/jobs.h"
#include "node/records.h"

namespace cuebolt::node {

Config WatchFolder::config() { return cfg_.Get(); }

std::string WatchFolder::createJob(const JobRequest& req) { return jobs_.CreateJob(req).label; }

void WatchFolder::statusChanged() { hub_.Status(); }

}  // namespace cuebolt::node
