#include "node/receive/landenv.h"

#include <system_error>

#include "base/ids.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/peers/peerclient.h"

namespace cuebolt::node {

LandingConfig LandingEnv::config() {
  Config c = cfg_.get();
  return LandingConfig{c.nodeId, c.mediaRoot, c.saveBeside, c.agentless, c.shareLocal};
}

void LandingEnv::warn(const std::string& msg) { log_.add(LogLevel::Warn, msg); }

void LandingEnv::statDir(const std::string& dir, Duration) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error(ec ? ec.message() : "không phải thư mục: " + dir);
}

void LandingEnv::writable(const std::string& dir, Duration) {
  // A probe file proves the folder takes new files; it is removed at once.
  const fs::path probe = fs::path(dir) / (".cuebolt-check-" + randomHex(6));
  std::error_code ec;
  {
    FILE* f = std::fopen(probe.c_str(), "wx");
    if (!f) throw Error(std::error_code(errno, std::generic_category()).message());
    std::fclose(f);
  }
  fs::remove(probe, ec);
}

std::string LandingEnv::shortErr(const std::exception& e) { return node::shortErr(e); }

}  // namespace cuebolt::node
