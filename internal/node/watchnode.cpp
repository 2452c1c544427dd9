#include "node/watchnode.h"

#include "node/config.h"
#include "node/jobs.h"
#include "node/node.h"
#include "node/records.h"

namespace cuebolt::node {

Config WatchFolder::config() { return n_.cfg().Get(); }

std::string WatchFolder::createJob(const JobRequest& req) { return n_.jobs().CreateJob(req).label; }

void WatchFolder::statusChanged() { n_.hub().Status(); }

}  // namespace cuebolt::node
