// End to end: a copy job of one large file between two nodes on loopback, from the
// job request to "saved" on the receiver, beside the same file fetched from nginx on
// loopback with curl, checked with `openssl dgst -sha256` (the library the node
// hashes with) and synced to the drive (the node syncs what it saves). Target: the
// job at least as fast as the reference (a transfer hashes while it writes; the
// reference reads twice). Everything runs on the same cores (CUEBOLT_BENCH_CPUS,
// default 2,3); nginx has one worker per core. Both nodes share this process, so
// their threads compete for those cores as two programs would not quite: copy_bench
// times two real programs.
//
// The file is 2 GiB (CUEBOLT_BENCH_MB changes it) in the system's temporary folder.
// Both nodes run in this process with BOLTCUE_QUIET=1 (loopback only), each the
// other's manual peer, without a speed limit (the configured default would cap
// the job near 300 MiB/s). Needs nginx, curl, openssl and sync.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "bench_files.h"
#include "fair.h"
#include "node/common/config.h"
#include "node/common/records.h"
#include "node/core/node.h"
#include "node/jobs/jobs.h"
#include "node/state/store.h"
#include "node/peers/peers.h"
#include "transfer/hash.h"

#include "loopback.h"
#include "nginx.h"

namespace {

using namespace cuebolt;
using Secs = std::chrono::duration<double>;


struct Bench {
  fs::path dir = fs::temp_directory_path() / ("cbt-jobs-bench-" + newId());
  fs::path file = dir / "src" / "clip.mov";
  int64_t size = 0;

  Bench() {
    bench::pinTo(bench::benchCpus());
    int64_t mb = benchMB(2048);
    size = mb << 20;
    fs::create_directories(file.parent_path());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    writeRandomFile(file, mb, 7);
    // Warm the page cache so both contenders read the source from memory.
    transfer::hashFile(Context::background(), file, nullptr);
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The reference: the median of five fetches of the file from nginx with curl, each
// followed by openssl's SHA-256 and a sync of the fetched copy (MB/s).
double referenceMBps() {
  static double mbps = [] {
    auto& b = bench();
    const auto cpus = bench::benchCpus();
    bench::Nginx nginx(b.file.parent_path(), b.dir / "nginx", 64, {}, static_cast<int>(cpus.size()));
    auto out = b.dir / "curl.out";
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (runQuiet({"curl", "-s", "-f", "-o", out.string(), nginx.url("/clip.mov")}) != 0)
        throw std::runtime_error("curl failed");
      if (runQuiet({"openssl", "dgst", "-sha256", out.string()}) != 0 || runQuiet({"sync", out.string()}) != 0)
        throw std::runtime_error("openssl or sync failed");
      double secs = Secs(std::chrono::steady_clock::now() - t0).count();
      rates.push_back(double(b.size) / 1e6 / secs);
      fs::remove(out);
    }
    return bench::medianOf(rates);
  }();
  return mbps;
}

// Two node objects, each the other's manual peer.
struct Pair {
  struct Side {
    fs::path home;
    int port = cuebolt::bench::freeLoopbackPort();
    std::unique_ptr<node::Node> n;
  };
  Side a, b;
  explicit Pair(const fs::path& root) {
    ::setenv("BOLTCUE_QUIET", "1", 1);
    a.home = root / "a";
    b.home = root / "b";
    for (Side* s : {&a, &b}) {
      Side& other = s == &a ? b : a;
      fs::create_directories(s->home);
      Json cfg;
      cfg["manualPeers"] = {"127.0.0.1:" + std::to_string(other.port)};
      cfg["mediaRoot"] = (s->home / "media").string();
      cfg["speedLimitMBps"] = 0;  // the machinery's own speed, not the default cap
      writeFileAtomic(s->home / "config.json", cfg.dump(), 0600);
      s->n = node::Node::create(s->home.string(), false, s->port, false);
    }
    b.n->start();
    a.n->start();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(a.n->peers().online(b.n->id()) && b.n->peers().online(a.n->id()))) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the nodes did not find each other");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Pair() {
    a.n->stop();
    b.n->stop();
  }
};

void BM_CopyJobBetweenTwoNodes(benchmark::State& state) {
  auto& b = bench();
  const double reference = referenceMBps();
  Pair p(b.dir / "nodes");
  const std::string target = p.b.n->id();
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    node::JobRequest req;
    req.paths = {b.file.string()};
    req.copy = true;
    req.self = false;
    req.targets = std::vector<std::string>{target};
    auto job = p.a.n->jobs().createJob(req);
    node::Item it;
    // Anything slower than 10 MB/s (and at least a minute) counts as stuck.
    auto giveUp = t0 + std::chrono::seconds(std::max<int64_t>(60, b.size / 10'000'000));
    for (;;) {
      auto got = p.b.n->store().getItem(job.id, target, 0);
      if (got) it = *got;
      if (it.phase == "saved" || it.phase == "error") break;
      if (std::chrono::steady_clock::now() > giveUp) {
        it.msg = "no end in sight (" + it.msg + ")";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    secs += Secs(std::chrono::steady_clock::now() - t0).count();
    if (it.phase != "saved") {
      state.SkipWithError(("the job ended in " + it.phase + ": " + it.msg).c_str());
      break;
    }
    // The next round must move the bytes again: forget the landed file and the job.
    state.PauseTiming();
    std::error_code ec;
    fs::remove(it.newPath, ec);
    p.a.n->store().remove(job.id);
    p.b.n->store().remove(job.id);
    state.ResumeTiming();
  }
  const double mbps = double(b.size) * double(state.iterations()) / 1e6 / secs;
  state.counters["MB/s"] = mbps;
  state.counters["reference_MB/s"] = reference;
  state.counters["ratio"] = mbps / reference;
}
BENCHMARK(BM_CopyJobBetweenTwoNodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
