/*
 * Ties the watcher to its node: hands it the current settings, turns its requests into jobs,
 * returning just the label, and pushes status changes out through the hub.
 */
#include "node/jobs/watchnode.h"

#include "node/common/config.h"
#include "node/common/records.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"

namespace cuebolt::node {

Config WatchFolder::config() { return cfg_.get(); }

std::string WatchFolder::createJob(const JobRequest& req) { return jobs_.createJob(req).label; }

void WatchFolder::statusChanged() { hub_.status(); }

}  // namespace cuebolt::node
