#pragma once
// What the landing rules read of their node: its configuration, its log, and the
// folder tests of shares.
#include "node/receive/naming.h"

namespace cuebolt::node {

class ConfigStore;
class Logger;

class LandingEnv final : public Landing::Env {
 public:
  // The probes end with `life` (the node's own context): a stop never waits for a
  // share that hangs.
  LandingEnv(ConfigStore& cfg, Logger& log, Context life = Context::background())
      : cfg_(cfg), log_(log), life_(std::move(life)) {}
  LandingConfig config() override;
  void warn(const std::string& msg) override;
  // The share layer's probes: bounded, and a share path is opened through its mount.
  void statDir(const std::string& dir, Duration limit) override;
  void writable(const std::string& dir, Duration limit) override;
  std::string shortErr(const std::exception& e) override;

 private:
  ConfigStore& cfg_;
  Logger& log_;
  const Context life_;
};

}  // namespace cuebolt::node
