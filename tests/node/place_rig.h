#pragma once
// A started node whose Resolume is a fake on loopback, with short placement waits,
// and real media files (QuickTime headers the probe reads) for the composition's old
// clips and for the files sent into it.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "fakes/fake_resolume.h"
#include "fakes/movie.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/state/store.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "sys/wide.h"

namespace cuebolt::test {

struct PlaceRig {
  TempDir home;
  fs::path show;  // the files the composition plays
  fs::path src;   // the files sent
  std::unique_ptr<fakes::FakeResolume> fake;
  std::unique_ptr<node::Node> n;
  std::string self;
  std::function<void(node::Config&)> setup;

  // `layers` builds the fixture's layers from the show folder.
  PlaceRig(const std::function<Json(const fs::path& show)>& layers, std::function<void(node::Config&)> s = {})
      : show(home / "show"), src(home / "src"), setup(std::move(s)) {
    test::setEnv("BOLTCUE_QUIET", "1");
    fs::create_directories(show);
    fs::create_directories(src);
    fake = std::make_unique<fakes::FakeResolume>(Json{{"layers", layers(show)}});
    fake->refuseUpgrade(404);
    fake->start();
    boot(true);
  }
  ~PlaceRig() {
    if (n) n->stop();
  }

  // Starts the node on the home folder (again, after stop()).
  void boot(bool configure) {
    n = test::createNode(home.path().string(), false, freePort(), false);
    if (configure) {
      n->cfg().update([&](node::Config& c) {
        c.mediaRoot = (home / "media").string();
        c.resolumePort = fake->port();
        c.resolumeHost = "127.0.0.1";
        c.noRealtime = true;
        c.useResolume = true;
        c.autoApply = true;
        c.speedLimitMBps = 0;
        if (setup) setup(c);
      });
      n->res().reconfigure(n->cfg().get());
    }
    auto& t = n->res().timing;
    t.passOnline = 300ms;
    t.passOffline = 100ms;
    t.firstScanStep = 10ms;
    t.probeScanDelay = 10ms;
    t.waitOnlineRound = 100ms;
    t.gateGap = 0ms;
    t.clipStateBackoff = 5ms;
    t.replaceBackoff = 5ms;
    auto& p = n->placer().timing;
    p.livePoll = 100ms;
    p.afterCell = 0ms;
    p.afterOnline = 10ms;
    n->start();
    self = n->id();
  }
  void restart() {
    n->stop();
    n.reset();
    boot(false);
  }
  bool indexed() {
    return eventually([&] { return n->res().online() && n->res().status().index.at > 0; }, 20s);
  }
  node::Config cfg() { return n->cfg().get(); }
  void configure(const std::function<void(node::Config&)>& fn) { n->cfg().update(fn); }

  // A media file in a folder of the rig.
  std::string file(const fs::path& dir, const std::string& name, const std::string& data) {
    fs::path p = dir / sys::pathFromUtf8(name);
    writeFileAtomic(p, data);
    return sys::utf8FromPath(p);
  }
  // Sends files from this node to itself, pinned to a cell when pin is set.
  node::Job send(const std::vector<std::string>& paths, std::optional<node::Pin> pin = std::nullopt,
                 bool approved = false) {
    node::JobRequest r;
    r.paths = paths;
    r.targets = std::vector<std::string>{self};
    r.pin = pin;
    r.approved = approved;
    return n->jobs().createJob(r);
  }

  node::Item item(const std::string& job, int64_t idx = 0) {
    return n->store().getItem(job, self, idx).value_or(node::Item{});
  }
  node::Work work(const std::string& job, int64_t idx = 0) { return n->state().work(job, idx); }
  bool waitPhase(const std::string& job, const std::string& phase, Duration t = 20s) {
    return eventually([&] { return item(job).phase == phase; }, t);
  }
  bool logged(const std::string& line) {
    for (const auto& l : n->log().since(0, 0))
      if (l.msg == line) return true;
    return false;
  }
  // The file Resolume plays in a cell now ("" for an empty cell).
  std::string playing(int layer, int clip) {
    Json c = fake->clip(layer, clip);
    if (c.is_null()) return "";
    try {
      return c.at("video").at("fileinfo").at("path").get<std::string>();
    } catch (...) {
      return "";
    }
  }
  // Opens of files the fake received for a cell.
  int opens(int layer, int clip) {
    int k = 0;
    const std::string p = "/composition/layers/" + std::to_string(layer) + "/clips/" + std::to_string(clip) + "/open";
    for (const auto& q : fake->requests())
      if (q.method == "POST" && (q.path == p || q.path == p + "file")) ++k;
    return k;
  }
};

}  // namespace cuebolt::test
