#pragma once
// The watch folder of a node: the watcher of watch.h with its node behind it. New
// files become drop-box jobs through the node's job creation; the pages see the
// watcher's status through the node's status.
#include <string>

#include "base/context.h"
#include "node/jobs/watch.h"

namespace cuebolt::node {

class ConfigStore;
class Hub;
class Jobs;

class WatchFolder final : public Watcher::Mediator {
 public:
  WatchFolder(ConfigStore& cfg, Jobs& jobs, Hub& hub) : cfg_(cfg), jobs_(jobs), hub_(hub), w_(*this) {}
  // The "watch" task: one look every 2 s until ctx ends.
  void run(const Context& ctx) { w_.run(ctx); }
  WatchStatus status() const { return w_.status(); }

  Config config() override;
  std::string createJob(const JobRequest& req) override;
  void statusChanged() override;

 private:
  ConfigStore& cfg_;
  Jobs& jobs_;
  Hub& hub_;
  Watcher w_;
};

}  // namespace cuebolt::node
