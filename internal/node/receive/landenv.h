#pragma once
// What the landing rules read of their node: its configuration, its log, and the
// folder tests of shares.
#include "node/receive/naming.h"

namespace cuebolt::node {

class ConfigStore;
class Logger;

class LandingEnv final : public Landing::Env {
 public:
  LandingEnv(ConfigStore& cfg, Logger& log) : cfg_(cfg), log_(log) {}
  LandingConfig config() override;
  void warn(const std::string& msg) override;
  // Plain, unbounded folder tests: the node's own folders answer at once. Shares of
  // agentless machines, which may hang, are not reached from this node yet.
  void statDir(const std::string& dir, Duration limit) override;
  void writable(const std::string& dir, Duration limit) override;
  std::string shortErr(const std::exception& e) override;

 private:
  ConfigStore& cfg_;
  Logger& log_;
};

}  // namespace cuebolt::node
