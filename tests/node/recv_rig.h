/*
 * Builds a node on a temporary home, applies the test's settings, starts it in the constructor and
 * stops it in the destructor. Jobs are put straight into the node's store instead of being sent
 * over the network, and their progress is read back from that same store by polling. A test ties
 * the two halves of an origin together by giving knowPeer() and job() the same id and port.
 */
#pragma once
// A started receiving node in this process, with short waits, and the jobs it
// receives from an origin that it knows as a manual peer on loopback.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "netx/announce.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/state/store.h"
#include "node/peers/peers.h"

namespace cuebolt::test {

struct RecvRig {
  // Declared before n, so the node is destroyed before its folder.
  TempDir home;
  std::unique_ptr<node::Node> n;
  std::string self;
  fs::path media;

  explicit RecvRig(const std::function<void(node::Config&)>& setup = {}) {
    test::setEnv("BOLTCUE_QUIET", "1");
    n = test::createNode(home.path().string(), false, freePort(), false);
    media = home / "media";
    n->cfg().update([&](node::Config& c) {
      c.mediaRoot = media.string();
      c.useResolume = false;
      c.speedLimitMBps = 0;
      // Runs after the defaults above, so it can override them; `media` keeps pointing at
      // home/media even if mediaRoot is changed here.
      if (setup) setup(c);
    });
    // Shortened through a reference before start(), so the node never runs with the longer waits.
    auto& t = n->receiver().receiveTimes();
    t.backoff = 50ms;
    t.backoffLimit = 200ms;
    t.idle = 400ms;
    t.giveUp = 1500ms;
    t.hashNotReady = 20ms;
    t.hashFailed = 50ms;
    n->start();
    self = n->id();
  }
  ~RecvRig() { n->stop(); }
  node::Node* operator->() { return n.get(); }

  // The origin `id` is heard at 127.0.0.1:port.
  void knowPeer(const std::string& id, const std::string& name, int port) {
    netx::Announce a;
    a.id = id;
    a.name = name;
    a.port = port;
    n->peers().seenManual("127.0.0.1:" + std::to_string(port), "127.0.0.1", "manual", 1ms, a, "");
  }

  // A job from origin `id` (listening on port) to this node, one file per entry.
  struct File {
    std::string name;
    int64_t size;
    std::string rel;
    std::string fp;
  };
  node::Job job(const std::string& origin, int port, const std::vector<File>& files, bool copy,
                const std::string& stamp = "") {
    node::Job j;
    // Pre-increment makes the first id "job1"; ids are unique within one rig only.
    j.id = "job" + std::to_string(++jobs_);
    j.created = nowMs();
    j.label = "lần gửi";
    j.origin = node::NodeRef{origin, "Máy gốc", port, {"127.0.0.1"}};
    for (size_t i = 0; i < files.size(); ++i) {
      node::FileSpec f;
      // The position in `files` is the idx to ask item() for: the third entry is 2.
      f.idx = static_cast<int64_t>(i);
      f.name = files[i].name;
      f.size = files[i].size;
      f.rel = files[i].rel;
      f.fp = files[i].fp;
      j.files.push_back(f);
    }
    j.targets = {node::NodeRef{self, "Máy nhận", n->port(), {}}};
    j.copy = copy;
    j.folder = "Gửi";
    j.stamp = stamp;
    node::JobRec r;
    r.job = j;
    // r holds its own copy of the job, so moving it leaves j intact to return.
    n->store().add(std::move(r));
    return j;
  }

  // An item not stored yet reads as a default one, so the waits below keep polling.
  node::Item item(const std::string& job, int64_t idx) {
    return n->store().getItem(job, self, idx).value_or(node::Item{});
  }
  bool waitPhase(const std::string& job, int64_t idx, const std::string& phase, Duration t = 20s) {
    return eventually([&] { return item(job, idx).phase == phase; }, t);
  }
  bool waitMsg(const std::string& job, int64_t idx, const std::string& msg, Duration t = 20s) {
    return eventually([&] { return item(job, idx).msg == msg; }, t);
  }
  // Looks once, without waiting, and needs the whole message to match.
  bool logged(const std::string& line) {
    for (const auto& l : n->log().since(0, 0))
      if (l.msg == line) return true;
    return false;
  }

 private:
  int jobs_ = 0;
};

}  // namespace cuebolt::test
