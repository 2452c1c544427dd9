#pragma once
// Two node objects in this process on loopback, each the other's manual peer (or
// only b in a's list): the smallest network a job can cross.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/peers/peers.h"
#include "origin_rig.h"

namespace cuebolt::test {

struct PairRig {
  struct Side {
    TempDir home;
    int port = 0;
    std::unique_ptr<node::Node> n;
    fs::path media() const { return home.path() / "media"; }
    std::string id() const { return n->id(); }
  };
  Side a, b;

  // `setup` adjusts each side's configuration before it starts (side 'a' or 'b').
  // Without `mutual`, only a lists b: b lists no peer at all.
  explicit PairRig(const std::function<void(char, node::Config&)>& setup = {}, bool mutual = true) {
    for (Side* s : {&a, &b}) {
      Json cfg;
      cfg["mediaRoot"] = s->media().string();
      writeFileAtomic(s->home.path() / "config.json", cfg.dump(), 0600);
      if (setup) {
        // Settings read at start (the speed limit) are in place before it.
        auto n = test::createNode(s->home.path().string(), false, 0, false);
        n->cfg().update([&](node::Config& c) { setup(s == &a ? 'a' : 'b', c); });
      }
      s->n = startNode(s->home.path());
      s->port = s->n->port();
    }
    // Each is the other's manual peer, as an operator would add it.
    for (Side* s : {&a, &b}) {
      if (s == &b && !mutual) break;
      Side& other = s == &a ? b : a;
      auto r = pagePost(s->port, "/ui/peers/add", "{\"addr\":\"127.0.0.1:" + std::to_string(other.port) + "\"}");
      if (r.status != 200) throw std::runtime_error("peers/add: " + r.body);
    }
  }
  ~PairRig() {
    a.n->stop();
    b.n->stop();
  }

  // Both sides see each other online (manual probes).
  bool joined(Duration limit = 30s) {
    return eventually([&] { return a.n->peers().online(b.id()) && b.n->peers().online(a.id()); }, limit);
  }
};

}  // namespace cuebolt::test
