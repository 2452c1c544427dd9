#include "node/receive/landenv.h"

#include "node/common/config.h"
#include "node/common/log.h"
#include "node/peers/peerclient.h"
#include "node/shares/shares.h"

namespace cuebolt::node {

LandingConfig LandingEnv::config() {
  Config c = cfg_.get();
  return LandingConfig{c.nodeId, c.mediaRoot, c.saveBeside, c.agentless, c.shareLocal};
}

void LandingEnv::warn(const std::string& msg) { log_.add(LogLevel::Warn, msg); }

// Only the share of a job's route is looked at this way: it must be mounted too.
void LandingEnv::statDir(const std::string& dir, Duration limit) { node::shareStat(dir, limit, life_); }

void LandingEnv::writable(const std::string& dir, Duration limit) { node::writable(dir, limit, life_); }

std::string LandingEnv::shortErr(const std::exception& e) { return node::shortErr(e); }

}  // namespace cuebolt::node
