// One received file resolved and put into the 8 cells that play its clip, in a
// composition of 8,000 cells served by the fake Resolume on loopback. The node's
// clip index is built once beforehand; each run resolves the file's name and replaces
// the 8 cells (each replacement reads the cell, opens the file, restores the clip's
// settings and re-reads it), saving the undo record after every cell.
//
// Reported per cell: the wall time, the part of it the fake spent handling requests
// (from the moment a request's first bytes could be read, through parsing it, to the
// moment its reply had been written; the fake runs in this process, so its parsing and
// writing would otherwise be charged to the node), what is left (the time spent in
// this node and on the loopback), and the resolution's share. fake_answer_ms_per_cell
// is the narrower span from the parsed request to the reply ready to be written. Target: under
// 5 ms per cell in this node. The deliberate pause after each replaced cell is set to
// 0; the run with argument 0 also drops the pacing towards Resolume (the read-back
// wait after an open and the gap between requests), which is waiting, not work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "fakes/fake_resolume.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/state/store.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"

namespace {

using namespace cuebolt;
using Ms = std::chrono::duration<double, std::milli>;
namespace fs = std::filesystem;

constexpr int kLayers = 8;
constexpr int kClips = 1000;

Json composition(const fs::path& show) {
  Json layers = Json::array();
  for (int l = 1; l <= kLayers; ++l) {
    Json clips = Json::array();
    for (int c = 1; c <= kClips; ++c) {
      if (c == 500) {
        // The song's clip, on every layer: the file goes to these 8 cells.
        clips.push_back({{"path", (show / "77.3 Target.mov").string()}, {"name", "77.3 Target"}});
      } else {
        const std::string name = std::to_string(c / 10 + 1) + "." + std::to_string(c % 10 + 1) + " Clip " +
                                 std::to_string(l) + "-" + std::to_string(c);
        clips.push_back({{"path", (show / (name + ".mov")).string()}, {"name", name}});
      }
    }
    layers.push_back({{"name", "Layer " + std::to_string(l)}, {"clips", clips}});
  }
  return Json{{"layers", layers}};
}

void BM_PlaceIntoEightCells(benchmark::State& state) {
  ::setenv("BOLTCUE_QUIET", "1", 1);
  const fs::path home = fs::temp_directory_path() / ("cuebolt-place-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "show");
  fakes::FakeResolume fake(composition(home / "show"));
  fake.refuseUpgrade(404);
  const int port = fake.start();
  auto n = node::Node::create(home.string(), false, 0, false);
  n->cfg().update([&](node::Config& c) {
    c.resolumePort = port;
    c.resolumeHost = "127.0.0.1";
    c.noRealtime = true;
    c.mediaRoot = (home / "media").string();
  });
  n->res().reconfigure(n->cfg().get());
  n->res().timing.firstScanStep = std::chrono::milliseconds(10);
  n->res().timing.gateGap = Duration::zero();
  n->placer().timing.afterCell = Duration::zero();
  if (state.range(0) == 0) {
    // Without the deliberate pacing towards Resolume: the wait before reading a cell
    // back after an open (Resolume loads files in the background) and the gap
    // between two requests. What is left is work.
    n->res().client().polling.open = Duration::zero();
    n->res().client().gap = Duration::zero();
  }
  n->start();
  const Context ctx = Context::background();
  n->res().waitOnline(ctx);
  n->res().rescan(ctx, Duration::zero());

  // The job the file belongs to, so the undo record is saved as in production.
  node::JobRec rec;
  rec.job.id = "benchjob";
  rec.job.origin = node::NodeRef{n->id(), "bench", 0, {}};
  rec.job.targets = {rec.job.origin};
  node::FileSpec file;
  file.name = "77.3 Target.mov";
  file.prefix = "77.3";
  rec.job.files = {file};
  n->store().add(std::move(rec));

  const std::string a = (home / "media" / "77.3 Target A.mov").string();
  const std::string b = (home / "media" / "77.3 Target B.mov").string();
  fs::create_directories(home / "media");
  writeFileAtomic(a, "a");
  writeFileAtomic(b, "b");

  double wallMs = 0, fakeMs = 0, answerMs = 0, resolveMs = 0;
  int64_t requests = 0, cells = 0;
  bool useA = true;
  for (auto _ : state) {
    fake.clearLog();
    const auto t0 = Clock::now();
    const node::Work w = n->state().work("benchjob", 0);
    match::Result r = n->placer().resolveSpec(ctx, file, w);
    resolveMs += Ms(Clock::now() - t0).count();
    n->placer().applyItem(ctx, "benchjob", 0, useA ? a : b, true, r);
    const auto t1 = Clock::now();
    const auto slots = n->store().getItem("benchjob", n->id(), 0).value_or(node::Item{}).slots;
    if (slots.size() != 8) {
      state.SkipWithError(("replaced " + std::to_string(slots.size()) + " cells, not 8").c_str());
      break;
    }
    useA = !useA;
    wallMs += Ms(t1 - t0).count();
    // The fake stamps a reply written once its write handler has run, which can be
    // just after the node saw the reply: wait for those stamps, then count the union
    // of the fake's spans inside the run, so no moment is counted twice.
    std::vector<fakes::LoggedRequest> log;
    for (int tries = 0; tries < 200; ++tries) {
      log = fake.requests();
      if (std::all_of(log.begin(), log.end(), [&](const auto& q) {
            return q.arrived < t0 || q.written != Clock::time_point{} || q.status == 0;
          }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (const auto& q : log) {
      if (q.arrived < t0 || q.received > t1) continue;
      const auto end = std::min(q.written == Clock::time_point{} ? q.replied : q.written, t1);
      spans.emplace_back(q.arrived, end);
      answerMs += Ms(q.replied - q.received).count();
      ++requests;
    }
    std::sort(spans.begin(), spans.end());
    Clock::time_point covered = t0;
    for (const auto& [from, to] : spans) {
      const auto start = std::max(from, covered);
      if (to > start) {
        fakeMs += Ms(to - start).count();
        covered = to;
      }
    }
    cells += 8;
  }
  if (cells > 0) {
    state.counters["wall_ms_per_cell"] = wallMs / cells;
    state.counters["fake_ms_per_cell"] = fakeMs / cells;
    state.counters["fake_answer_ms_per_cell"] = answerMs / cells;
    state.counters["node_ms_per_cell"] = (wallMs - fakeMs) / cells;
    state.counters["resolve_ms_per_cell"] = resolveMs / cells;
    state.counters["requests_per_cell"] = static_cast<double>(requests) / cells;
  }
  n->stop();
  fake.stop();
  fs::remove_all(home);
}
// 1: the production pacing towards Resolume; 0: without it.
BENCHMARK(BM_PlaceIntoEightCells)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(20);

// Fifty received files placed one after another, each into a clip of its own, with
// the production pacing towards Resolume: single-clip reads 330 ms apart, the
// read-back wait after an open, the gap between requests, the pause after each
// replaced cell, and the re-read of each replaced cell 1.5 s later. Reported: the
// wall time of the fifty placements, and what of it is not the deliberate waits of
// the placements themselves (read-back wait and pause after each cell).
void BM_FiftyFilesOneAfterAnother(benchmark::State& state) {
  constexpr int kFiles = 50;
  ::setenv("BOLTCUE_QUIET", "1", 1);
  const fs::path home = fs::temp_directory_path() / ("cuebolt-place50-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "show");
  fs::create_directories(home / "media");
  auto song = [](int i) { return "60." + std::to_string(i) + " Song " + std::to_string(i); };
  Json clips = Json::array();
  for (int i = 1; i <= kFiles; ++i) clips.push_back({{"path", (home / "show" / (song(i) + ".mov")).string()}, {"name", song(i)}});
  fakes::FakeResolume fake(Json{{"layers", Json::array({Json{{"name", "Show"}, {"clips", clips}}})}});
  fake.refuseUpgrade(404);
  const int port = fake.start();
  auto n = node::Node::create(home.string(), false, 0, false);
  n->cfg().update([&](node::Config& c) {
    c.resolumePort = port;
    c.resolumeHost = "127.0.0.1";
    c.noRealtime = true;
    c.mediaRoot = (home / "media").string();
  });
  n->res().reconfigure(n->cfg().get());
  n->res().timing.firstScanStep = std::chrono::milliseconds(10);
  n->start();
  const Context ctx = Context::background();
  n->res().waitOnline(ctx);
  n->res().rescan(ctx, Duration::zero());

  node::JobRec rec;
  rec.job.id = "bench50";
  rec.job.origin = node::NodeRef{n->id(), "bench", 0, {}};
  rec.job.targets = {rec.job.origin};
  std::vector<std::string> paths;
  for (int i = 1; i <= kFiles; ++i) {
    node::FileSpec file;
    file.name = song(i) + ".mov";
    file.prefix = "60." + std::to_string(i);
    rec.job.files.push_back(file);
    paths.push_back((home / "media" / (song(i) + " v2.mov")).string());
    writeFileAtomic(paths.back(), "v2 of " + std::to_string(i));
  }
  n->store().add(std::move(rec));

  const Duration waits = kFiles * (n->res().client().polling.open + n->placer().timing.afterCell);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const node::FileSpec file = n->store().jobCopy("bench50")->files.at(static_cast<size_t>(i));
      match::Result r = n->placer().resolveSpec(ctx, file, n->state().work("bench50", i));
      n->placer().applyItem(ctx, "bench50", i, paths[static_cast<size_t>(i)], true, r);
    }
    const double wall = Ms(Clock::now() - t0).count() / 1000;
    for (int i = 0; i < kFiles; ++i) {
      const auto it = n->store().getItem("bench50", n->id(), i).value_or(node::Item{});
      if (it.phase != "done") {
        state.SkipWithError(("file " + std::to_string(i) + " ended in " + it.phase + ": " + it.msg).c_str());
        break;
      }
    }
    state.counters["wall_s"] = wall;
    state.counters["placement_waits_s"] = Ms(waits).count() / 1000;
    state.counters["beyond_waits_s"] = wall - Ms(waits).count() / 1000;
  }
  n->stop();
  fake.stop();
  fs::remove_all(home);
}
BENCHMARK(BM_FiftyFilesOneAfterAnother)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
