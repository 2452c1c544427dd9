#pragma once
// The watch folder of a node: the watcher of watch.h with its node behind it. New
// files become drop-box jobs through the node's job creation; the pages see the
// watcher's status through the node's status.
#include <string>

#include "base/context.h"
#include "node/watch.h"

namespace cuebolt::node {

class Node;

class WatchFolder final : public Watcher::Mediator {
 public:
  explicit WatchFolder(Node& n) : n_(n), w_(*this) {}
  // The "watch" task: one look every 2 s until ctx ends.
  void run(const Context& ctx) { w_.run(ctx); }
  WatchStatus Status() const { return w_.Status(); }

  Config config() override;
  std::string createJob(const JobRequest& req) override;
  void statusChanged() override;

 private:
  Node& n_;
  Watcher w_;
};

}  // namespace cuebolt::node
