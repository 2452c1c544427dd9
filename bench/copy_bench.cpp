// Copy jobs between two real nodes beside the tools a crew would otherwise use, all
// in one run so the machine's noise hits every contender alike:
//   - node:        two `cuebolt --headless` programs on loopback (BOLTCUE_QUIET=1, speed
//                  limit off), each the other's manual peer; a copy job of a folder from
//                  A to B, timed from the request to the last item "saved" on B (every
//                  file checked against the origin's SHA-256 and synced to the drive);
//   - rsync:       an rsync daemon on loopback serving the same folders, `rsync -a` from
//                  it (rsync checks a whole-file checksum of every file it moves, but
//                  leaves the bytes to the page cache);
//   - rsync-fsync: the same with `--fsync`: every file synced to the drive, as the node
//                  does;
//   - cp+fsync:    `cp -a` of the folder on this machine, then `sync` of every file
//                  (no network, no checksum: the floor for writing the bytes durably);
//   - nginx:       nginx on loopback, one curl fetching every file, then sha256sum of all.
// Before every contender the machine settles: what the one before wrote is deleted,
// the file system is synced (so its write-back is not charged to the next one) and
// the benchmark pauses (CUEBOLT_BENCH_SETTLE_MS, default 2000). The contenders take
// turns in a rotating order, one place further each round, so none always runs first
// after the sources were written or right after another's deletions.
// Cases: one big file (2 GiB; CUEBOLT_BENCH_MB changes it) and folders of 250, 500,
// 1,000 and 2,000 files of 4 KiB–1 MiB (the smaller folders are the first files of
// the largest, hard-linked; CUEBOLT_BENCH_FILES=2000 keeps only the folders of those
// counts, a comma-separated list). Each case runs CUEBOLT_BENCH_REPEATS rounds (default
// 3) with a fresh pair of nodes; printed per case: min/median of each contender's time
// and of the node's time over each other contender's, taken round by round, the time
// the job request took to answer, the processor time each node spent on the job
// (steadier than the time on a busy machine), and B's resident memory (sampled peak,
// kernel high-water mark, and 3 s after the job).
//
//   build/bench/copy_bench [big] [many]     (default: both)
// CUEBOLT_BENCH_PROGRAM runs another build of the program (an older one, say) instead
// of the one built beside this benchmark.
// Not a test: it prints figures, and ends with 1 when a job or a reference failed.
// Everything it writes is under one folder in the system's temporary folder and is
// removed at the end. Needs rsync, nginx, curl, cp, sync and sha256sum.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "bench_files.h"
#include "loopback.h"
#include "nginx.h"
#include "node_pair.h"

namespace {

using namespace cuebolt;
using namespace cuebolt::bench;

// The rsync daemon on loopback serving `root` as module "src".
class RsyncDaemon {
 public:
  RsyncDaemon(const fs::path& root, const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "rsyncd.conf") << "use chroot = no\npid file = " << (dir / "rsyncd.pid").string()
                                       << "\nlog file = " << (dir / "rsyncd.log").string() << "\n[src]\n  path = "
                                       << root.string() << "\n  read only = yes\n";
    pid_ = spawnQuiet({"rsync", "--daemon", "--no-detach", "--address=127.0.0.1", "--port=" + std::to_string(port_),
                       "--config=" + (dir / "rsyncd.conf").string()},
                      true);
    for (int i = 0; i < 200; ++i) {
      if (runQuiet({"rsync", url("").c_str()}) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the rsync daemon did not start");
  }
  ~RsyncDaemon() { stop(pid_); }
  std::string url(const std::string& path) const {
    return "rsync://127.0.0.1:" + std::to_string(port_) + "/src/" + path;
  }

 private:
  int port_ = bench::freeLoopbackPort();
  pid_t pid_ = -1;
};

struct Case {
  std::string name;
  fs::path folder;  // under the source root
  std::vector<std::string> rels;  // its files, relative to the source root
  int64_t bytes = 0;
};

// The contenders, in the order of the first round; later rounds rotate it.
const std::vector<std::string> kContenders{"node", "rsync", "rsync-fsync", "cp+fsync", "nginx"};

struct Figures {
  // Seconds of each contender per round; a round with a failed contender is left out.
  std::vector<std::map<std::string, double>> rounds;
  std::vector<double> answerMs, peak, hwm, after, cpuA, cpuB;

  std::vector<double> of(const std::string& who) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.at(who));
    return v;
  }
  // Node over another contender, round by round.
  std::vector<double> nodeOver(const std::string& who) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.at("node") / r.at(who));
    return v;
  }
};

// Every regular file under dir, as arguments for `sync`.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool big = argc < 2, many = argc < 2;
  for (int i = 1; i < argc; ++i) {
    big |= std::string(argv[i]) == "big";
    many |= std::string(argv[i]) == "many";
  }
  const int repeats = std::max(1, std::atoi(std::getenv("CUEBOLT_BENCH_REPEATS") ? std::getenv("CUEBOLT_BENCH_REPEATS") : "3"));
  const fs::path root = fs::temp_directory_path() / ("cbt-copy-bench-" + newId());
  const fs::path src = root / "src";
  fs::create_directories(src);
  int rc = 0;
  try {
    std::vector<Case> cases;
    if (big) {
      Case c{"1 file of " + std::to_string(benchMB(2048)) + " MiB", src / "big", {"big/clip.mov"},
             benchMB(2048) << 20};
      fs::create_directories(c.folder);
      writeRandomFile(c.folder / "clip.mov", benchMB(2048), 7);
      cases.push_back(c);
    }
    if (many) {
      std::mt19937_64 rng(11);
      std::uniform_int_distribution<int64_t> size(4096, 1 << 20);
      const std::vector<int> counts{250, 500, 1000, 2000};
      std::vector<std::pair<std::string, int64_t>> all;
      fs::create_directories(src / "many2000");
      for (int i = 0; i < counts.back(); ++i) {
        std::string name = "clip " + std::to_string(10000 + i) + ".mov";
        int64_t n = size(rng);
        writeSized(src / "many2000" / name, n, rng);
        all.emplace_back(name, n);
      }
      const char* only = std::getenv("CUEBOLT_BENCH_FILES");
      for (int count : counts) {
        if (only && ("," + std::string(only) + ",").find("," + std::to_string(count) + ",") == std::string::npos)
          continue;
        Case c{std::to_string(count) + " files", src / ("many" + std::to_string(count)), {}, 0};
        fs::create_directories(c.folder);
        for (int i = 0; i < count; ++i) {
          if (count != counts.back()) fs::create_hard_link(src / "many2000" / all[i].first, c.folder / all[i].first);
          c.rels.push_back(c.folder.filename().string() + "/" + all[i].first);
          c.bytes += all[i].second;
        }
        cases.push_back(c);
      }
    }
    const auto pause = std::chrono::milliseconds(
        std::max(0, std::atoi(std::getenv("CUEBOLT_BENCH_SETTLE_MS") ? std::getenv("CUEBOLT_BENCH_SETTLE_MS") : "2000")));
    RsyncDaemon rsyncd(src, root / "rsyncd");
    bench::Nginx nginx(src, root / "nginx");
    std::map<std::string, Figures> figs;
    const fs::path out = root / "out";
    // Whatever a contender wrote goes before the next one starts.
    auto clean = [&] {
      std::error_code ec;
      fs::remove_all(out, ec);
      fs::create_directories(out);
      settle(root, pause);
    };
    for (int rep = 0; rep < repeats; ++rep) {
      for (const auto& c : cases) {
        auto& f = figs[c.name];
        std::map<std::string, double> secs;
        const std::string from = rsyncd.url(c.folder.filename().string() + "/");
        bool failed = false;
        for (size_t k = 0; k < kContenders.size(); ++k) {
          const std::string& who = kContenders[(k + static_cast<size_t>(rep)) % kContenders.size()];
          clean();
          if (who == "rsync" || who == "rsync-fsync") {
            std::vector<std::string> args{"rsync", "-a"};
            if (who == "rsync-fsync") args.push_back("--fsync");
            args.push_back(from);
            args.push_back(out.string() + "/");
            auto t0 = Clock::now();
            if (runQuiet(args) != 0) throw std::runtime_error(who + " failed");
            secs[who] = since(t0);
          } else if (who == "cp+fsync") {
            auto t0 = Clock::now();
            if (runQuiet({"cp", "-a", c.folder.string(), out.string() + "/"}) != 0) throw std::runtime_error("cp failed");
            std::vector<std::string> sync{"sync"};
            for (auto& p : filesUnder(out)) sync.push_back(std::move(p));
            if (runQuiet(sync) != 0) throw std::runtime_error("sync failed");
            secs[who] = since(t0);
          } else if (who == "nginx") {
            // One curl for every file, then sha256sum of them all.
            std::ofstream(root / "curl.conf") << [&] {
              std::string conf;
              for (size_t i = 0; i < c.rels.size(); ++i) {
                std::string url = nginx.url("/" + c.rels[i]);
                for (size_t q = 0; (q = url.find(' ', q)) != std::string::npos;) url.replace(q, 1, "%20");
                conf += "url = \"" + url + "\"\noutput = \"" + (out / std::to_string(i)).string() + "\"\n";
              }
              return conf;
            }();
            std::vector<std::string> sums{"sha256sum"};
            for (size_t i = 0; i < c.rels.size(); ++i) sums.push_back((out / std::to_string(i)).string());
            auto t0 = Clock::now();
            if (runQuiet({"curl", "-s", "-f", "-K", (root / "curl.conf").string()}) != 0 || runQuiet(sums) != 0)
              throw std::runtime_error("curl or sha256sum failed");
            secs[who] = since(t0);
          } else {
            NodeRun n;
            try {
              n = runNode(root / ("nodes-" + newId()), c.folder, static_cast<int64_t>(c.rels.size()), c.bytes,
                          [&] { settle(root, pause); });
            } catch (const std::exception& e) {
              n.why = e.what();
            }
            if (!n.ok) {
              std::fprintf(stderr, "%s: %s\n", c.name.c_str(), n.why.c_str());
              rc = 1;
              failed = true;
              continue;
            }
            secs[who] = n.secs;
            f.answerMs.push_back(n.answerMs);
            f.peak.push_back(n.rssPeakMB);
            f.hwm.push_back(n.hwmMB);
            f.after.push_back(n.rssAfterMB);
            f.cpuA.push_back(n.cpuA);
            f.cpuB.push_back(n.cpuB);
            std::printf("run %d, %s: node processor A %.2f s, B %.2f s; B's RSS peak %.0f MiB, after %.0f MiB\n",
                        rep + 1, c.name.c_str(), n.cpuA, n.cpuB, n.rssPeakMB, n.rssAfterMB);
          }
        }
        std::error_code ec;
        fs::remove_all(out, ec);
        std::string line = "run " + std::to_string(rep + 1) + ", " + c.name + ":";
        for (size_t k = 0; k < kContenders.size(); ++k) {
          const std::string& who = kContenders[(k + static_cast<size_t>(rep)) % kContenders.size()];
          char buf[64];
          std::snprintf(buf, sizeof buf, " %s %.2f s", who.c_str(), secs.count(who) ? secs[who] : -1.0);
          line += buf;
        }
        std::printf("%s (in this order)\n", line.c_str());
        std::fflush(stdout);
        if (!failed) f.rounds.push_back(std::move(secs));
      }
    }
    std::printf("\nmin / median of %d rounds\n", repeats);
    for (const auto& c : cases) {
      auto& f = figs[c.name];
      std::printf("%s (%.2f GB, %zu complete rounds)\n", c.name.c_str(), static_cast<double>(c.bytes) / 1e9,
                  f.rounds.size());
      std::string times, ratios;
      for (const auto& who : kContenders) {
        times += "   " + who + " " + figure(f.of(who), "%.2f");
        if (who != "node") ratios += "   node/" + who + " " + figure(f.nodeOver(who), "%.2f");
      }
      std::printf("  time s:    %s\n", times.c_str());
      std::printf("  ratio:     %s\n", ratios.c_str());
      std::printf("  node MB/s:  %s\n", figure([&] {
                    std::vector<double> v;
                    for (double s : f.of("node")) v.push_back(static_cast<double>(c.bytes) / 1e6 / s);
                    return v;
                  }(), "%.0f").c_str());
      std::printf("  job answer: %s ms\n", figure(f.answerMs, "%.0f").c_str());
      std::printf("  processor s: A %s   B %s\n", figure(f.cpuA, "%.2f").c_str(), figure(f.cpuB, "%.2f").c_str());
      std::printf("  B's RSS MiB: sampled peak %s   high-water %s   3 s after %s\n", figure(f.peak, "%.0f").c_str(),
                  figure(f.hwm, "%.0f").c_str(), figure(f.after, "%.0f").c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copy_bench: %s\n", e.what());
    rc = 2;
  }
  std::error_code ec;
  if (std::getenv("CUEBOLT_BENCH_KEEP")) {
    fs::remove_all(src, ec);
    std::printf("kept: %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return rc;
}
