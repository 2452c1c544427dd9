#pragma once
// Jobs and nodes for the tests of the receiving side: a node object built in this
// process on a temporary folder, and jobs written straight into its store.
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/state/store.h"

namespace cuebolt::test {

using node::Item;
using node::Job;
using node::JobRec;
using node::Node;

// A node object on its own folder; not started unless a test starts it.
struct LocalNode {
  TempDir dir;
  std::unique_ptr<Node> n;
  explicit LocalNode(const std::function<void(node::Config&)>& setup = {}) {
    n = test::createNode(dir.path().string(), false, 0, false);
    n->cfg().update([&](node::Config& c) {
      c.mediaRoot = (dir / "media").string();
      if (setup) setup(c);
    });
  }
  Node* operator->() { return n.get(); }
  std::string id() { return n->id(); }
};

// A job of `files` files named f0.mov, f1.mov, ... from origin to targets.
inline Job makeJob(const std::string& id, const std::string& origin, const std::vector<std::string>& targets,
                   int files, bool copy = false) {
  Job j;
  j.id = id;
  j.created = nowMs();
  j.label = "job " + id;
  j.origin.id = origin;
  j.origin.name = "Máy " + origin;
  for (int i = 0; i < files; ++i) {
    node::FileSpec f;
    f.idx = i;
    f.name = "f" + std::to_string(i) + ".mov";
    f.size = 10;
    j.files.push_back(f);
  }
  for (const auto& t : targets) j.targets.push_back(node::NodeRef{t, "Máy " + t, 0, {}});
  j.copy = copy;
  return j;
}

inline void addJob(Node& n, const Job& j) {
  JobRec r;
  r.job = j;
  n.store().add(std::move(r));
}

// Writes an item state of node `who` as that node would own it.
inline Item state(const std::string& phase, uint64_t seq) {
  Item it;
  it.phase = phase;
  it.seq = seq;
  it.at = nowMs();
  return it;
}

}  // namespace cuebolt::test
