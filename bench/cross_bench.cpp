// Copy jobs from a Linux node to a Windows node under Wine, beside the same between
// two Linux nodes, in one run so the machine's noise hits both alike:
//   - linux:   two `cuebolt --headless` programs of this build on loopback;
//   - windows: this build's program sends to the Windows build's cuebolt.exe
//              (CUEBOLT_CROSS_EXE) run under Wine, in the prefix of WINEPREFIX.
// Each is a copy job of a folder from A to B, timed from the request to the last
// item "saved" on B (every file checked against the origin's SHA-256 and synced to
// the drive). Before each the machine settles as in copy_bench: what the one before
// wrote is deleted, the file system is synced and the benchmark pauses
// (CUEBOLT_BENCH_SETTLE_MS, default 2000); the two take turns, the first of a round
// alternating. Cases: one big file (2 GiB; CUEBOLT_BENCH_MB changes it) and a folder
// of 2,000 files of 4 KiB–1 MiB, each CUEBOLT_BENCH_REPEATS rounds (default 3) with
// a fresh pair of nodes. Printed per case: min/median of each one's time, of the
// Windows receiver's time over the Linux one's (round by round), the throughput,
// and the processor time each node spent (a Windows node's own under Wine; the
// Wine server's work is not in it).
//
//   build/bench/cross_bench [big] [many]     (default: both)
// Without a Windows program it measures Linux to Linux alone. Not a test: it prints
// figures, and ends with 1 when a job failed. Everything it
// writes is under one folder in the system's temporary folder and is removed.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "bench_files.h"
#include "node_pair.h"

namespace {

using namespace cuebolt;
using namespace cuebolt::bench;

struct Case {
  std::string name;
  fs::path folder;
  int64_t files = 0;
  int64_t bytes = 0;
};

struct Figures {
  std::vector<std::map<std::string, double>> rounds;  // seconds of each, rounds where both ended
  std::map<std::string, std::vector<double>> cpuA, cpuB;
  std::vector<double> of(const std::string& who) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.at(who));
    return v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool big = argc < 2, many = argc < 2;
  for (int i = 1; i < argc; ++i) {
    big |= std::string(argv[i]) == "big";
    many |= std::string(argv[i]) == "many";
  }
  const char* exe = std::getenv("CUEBOLT_CROSS_EXE");
  const bool windows = exe && *exe && fs::exists(exe);
  if (!windows) std::printf("no Windows program (CUEBOLT_CROSS_EXE): Linux to Linux alone\n");
  const std::map<std::string, std::pair<Program, Program>> kinds{
      {"linux", {Program{}, Program{}}},
      {"windows", {Program{}, Program{.path = windows ? exe : "", .wine = true}}},
  };
  const std::vector<std::string> order = windows ? std::vector<std::string>{"linux", "windows"}
                                                 : std::vector<std::string>{"linux"};
  const int repeats = std::max(1, std::atoi(std::getenv("CUEBOLT_BENCH_REPEATS") ? std::getenv("CUEBOLT_BENCH_REPEATS") : "3"));
  const auto pause = std::chrono::milliseconds(
      std::max(0, std::atoi(std::getenv("CUEBOLT_BENCH_SETTLE_MS") ? std::getenv("CUEBOLT_BENCH_SETTLE_MS") : "2000")));
  const fs::path root = fs::temp_directory_path() / ("cbt-cross-bench-" + newId());
  const fs::path src = root / "src";
  fs::create_directories(src);
  int rc = 0;
  try {
    std::vector<Case> cases;
    if (big) {
      Case c{"1 file of " + std::to_string(benchMB(2048)) + " MiB", src / "big", 1, benchMB(2048) << 20};
      fs::create_directories(c.folder);
      writeRandomFile(c.folder / "clip.mov", benchMB(2048), 7);
      cases.push_back(c);
    }
    if (many) {
      Case c{"2000 files", src / "many2000", 2000, 0};
      std::mt19937_64 rng(11);
      std::uniform_int_distribution<int64_t> size(4096, 1 << 20);
      fs::create_directories(c.folder);
      for (int i = 0; i < c.files; ++i) {
        int64_t n = size(rng);
        writeSized(c.folder / ("clip " + std::to_string(10000 + i) + ".mov"), n, rng);
        c.bytes += n;
      }
      cases.push_back(c);
    }
    std::map<std::string, Figures> figs;
    for (int rep = 0; rep < repeats; ++rep) {
      for (const auto& c : cases) {
        std::map<std::string, double> secs;
        std::string line = "run " + std::to_string(rep + 1) + ", " + c.name + ":";
        for (size_t k = 0; k < order.size(); ++k) {
          const std::string& who = order[(k + static_cast<size_t>(rep)) % order.size()];
          // The nodes' folders of the one before are gone (the pair removes them).
          settle(root, pause);
          NodeRun n;
          try {
            n = runNode(root / ("nodes-" + newId()), c.folder, c.files, c.bytes, [&] { settle(root, pause); },
                        kinds.at(who).first, kinds.at(who).second);
          } catch (const std::exception& e) {
            n.why = e.what();
          }
          char buf[160];
          if (!n.ok) {
            std::fprintf(stderr, "%s, %s: %s\n", c.name.c_str(), who.c_str(), n.why.c_str());
            rc = 1;
            std::snprintf(buf, sizeof buf, " %s failed", who.c_str());
          } else {
            secs[who] = n.secs;
            figs[c.name].cpuA[who].push_back(n.cpuA);
            figs[c.name].cpuB[who].push_back(n.cpuB);
            std::snprintf(buf, sizeof buf, " %s %.2f s (processor A %.2f s, B %.2f s)", who.c_str(), n.secs, n.cpuA,
                          n.cpuB);
          }
          line += buf;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (secs.size() == order.size()) figs[c.name].rounds.push_back(std::move(secs));
      }
    }
    std::printf("\nmin / median of %d rounds\n", repeats);
    for (const auto& c : cases) {
      const auto& f = figs[c.name];
      std::printf("%s (%.2f GB, %zu complete rounds)\n", c.name.c_str(), static_cast<double>(c.bytes) / 1e9,
                  f.rounds.size());
      for (const auto& who : order) {
        std::vector<double> mbps;
        for (double s : f.of(who)) mbps.push_back(static_cast<double>(c.bytes) / 1e6 / s);
        auto cpu = [&](const std::map<std::string, std::vector<double>>& m) {
          return m.contains(who) ? figure(m.at(who), "%.2f") : std::string("-");
        };
        std::printf("  %-8s time %s s   %s MB/s   processor A %s s, B %s s\n", who.c_str(),
                    figure(f.of(who), "%.2f").c_str(), figure(mbps, "%.0f").c_str(), cpu(f.cpuA).c_str(),
                    cpu(f.cpuB).c_str());
      }
      if (!windows) continue;
      std::vector<double> ratio;
      for (const auto& r : f.rounds) ratio.push_back(r.at("windows") / r.at("linux"));
      std::printf("  windows/linux: %s\n", figure(ratio, "%.2f").c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cross_bench: %s\n", e.what());
    rc = 2;
  }
  endWine();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
