// Copy jobs between two real nodes beside the tools a crew would otherwise use, all
// in one run so the machine's noise hits every contender alike:
//   - node:        two `cuebolt --headless` programs on loopback (BOLTCUE_QUIET=1, speed
//                  limit off), each the other's manual peer; a copy job of a folder from
//                  A to B, timed from the request to the last item "saved" on B (every
//                  file checked against the origin's SHA-256 and synced to the drive);
//   - node-old:    the same with another build (CUEBOLT_BENCH_OLD_PROGRAM), so an old
//                  and a new build are measured side by side in alternating rounds;
//   - rsync-fsync: an rsync daemon on loopback serving the same folders, `rsync -a -W
//                  --fsync` from it: whole files (no delta search, as the node sends),
//                  every file synced to the drive, as the node does. The reference;
//   - rsync:       the same without --fsync (the bytes left to the page cache);
//   - cp+fsync:    `cp -a` of the folder on this machine, then `sync` of every file
//                  (no network, no checksum: the floor for writing the bytes durably);
//   - nginx+sync:  nginx (one worker per pinned core) on loopback, one curl fetching
//                  every file, then `openssl dgst -sha256` of them all (the library the
//                  node hashes with) and `sync` of every file;
//   - openssl:     `openssl dgst -sha256` of the source files: the hashing floor.
// Every contender and the benchmark run on the same cores (CUEBOLT_BENCH_CPUS, default
// 2,3: the benchmark pins itself, and what it starts inherits it); the rsync daemon,
// nginx and the nodes are up before a timer starts, the clients' own start is timed.
// Before every contender the machine settles: what the one before wrote is deleted,
// the file system is synced (so its write-back is not charged to the next one) and
// the benchmark pauses (CUEBOLT_BENCH_SETTLE_MS, default 2000). The contenders take
// turns in a rotating order, one place further each round, so none always runs first
// after the sources were written or right after another's deletions.
// Cases: one big file (2 GiB; CUEBOLT_BENCH_MB changes it) and a show's folders of
// 250, 500, 1,000 and 2,000 files of 64 KiB–4 MiB in 40 folders (the smaller sets are
// the first files of the largest, hard-linked; CUEBOLT_BENCH_FILES=250,2000 keeps only
// those counts). CUEBOLT_BENCH_ONLY=node,rsync-fsync keeps only those contenders.
// Each case runs CUEBOLT_BENCH_REPEATS rounds (default 5) with a fresh pair of nodes;
// printed per round: each contender's time and the machine's load; per case:
// min / median / max of each contender's time and of each node's time over each
// other contender's, taken round by round, the time the job request took to answer,
// the processor time each node spent on the job (steadier than the time on a busy
// machine) and per file, and B's resident memory (sampled peak, kernel high-water
// mark, and 3 s after the job).
//
//   build/bench/copy_bench [big] [many]     (default: both)
// CUEBOLT_BENCH_PROGRAM runs another build of the program instead of the one built
// beside this benchmark as "node".
// Not a test: it prints figures, and ends with 1 when a job or a reference failed.
// Everything it writes is under one folder in the system's temporary folder and is
// removed at the end. Needs rsync, nginx, curl, cp, sync and openssl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include "fair.h"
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
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const {
    return "rsync://127.0.0.1:" + std::to_string(port_) + "/src/" + path;
  }

 private:
  int port_ = bench::freeLoopbackPort();
  pid_t pid_ = -1;
};

// The processor time (user + system, seconds) of a process and of the children it
// has waited for.
double cpuWithChildren(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of this benchmark's children it has waited for.
double childrenCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Case {
  std::string name;
  fs::path folder;  // under the source root
  std::vector<std::string> rels;  // its files, relative to the source root
  int64_t bytes = 0;
};

// The contenders, in the order of the first round; later rounds rotate it.
std::vector<std::string> contenders() {
  std::vector<std::string> all{"node", "rsync-fsync", "node-old", "rsync", "cp+fsync", "nginx+sync", "openssl"};
  const char* old = std::getenv("CUEBOLT_BENCH_OLD_PROGRAM");
  const char* only = std::getenv("CUEBOLT_BENCH_ONLY");
  std::vector<std::string> out;
  for (const auto& who : all) {
    if (who == "node-old" && !(old && *old)) continue;
    if (only && *only && ("," + std::string(only) + ",").find("," + who + ",") == std::string::npos) continue;
    out.push_back(who);
  }
  return out;
}

struct Figures {
  // Seconds of each contender per round; a round with a failed contender is left out.
  std::vector<std::map<std::string, double>> rounds;
  std::vector<std::string> loads;  // the machine's load when each round ended
  std::map<std::string, std::vector<double>> answerMs, peak, hwm, after, cpuA, cpuB;
  std::map<std::string, std::vector<double>> rsyncCpu;  // client and daemon together, per round

  std::vector<double> of(const std::string& who) const {
    std::vector<double> v;
    for (const auto& r : rounds)
      if (r.count(who)) v.push_back(r.at(who));
    return v;
  }
  // One contender over another, round by round.
  std::vector<double> over(const std::string& who, const std::string& ref) const {
    std::vector<double> v;
    for (const auto& r : rounds)
      if (r.count(who) && r.count(ref)) v.push_back(r.at(who) / r.at(ref));
    return v;
  }
};

// Every regular file under dir.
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
  const int repeats = std::max(1, std::atoi(std::getenv("CUEBOLT_BENCH_REPEATS") ? std::getenv("CUEBOLT_BENCH_REPEATS") : "5"));
  const std::vector<int> cpus = benchCpus();
  const std::string pinned = pinTo(cpus);
  const std::vector<std::string> kContenders = contenders();
  const char* oldProgram = std::getenv("CUEBOLT_BENCH_OLD_PROGRAM");
  std::printf("pinned to cores %s; contenders:", pinned.c_str());
  for (const auto& who : kContenders) std::printf(" %s", who.c_str());
  std::printf("; load at start %s\n", loadNow().c_str());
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
      // A show's clips: 64 KiB to 4 MiB, spread over 40 folders.
      std::mt19937_64 rng(11);
      std::uniform_int_distribution<int64_t> size(64 << 10, 4 << 20);
      const std::vector<int> counts{250, 500, 1000, 2000};
      constexpr int kFolders = 40;
      std::vector<std::pair<std::string, int64_t>> all;
      for (int i = 0; i < counts.back(); ++i) {
        std::string rel = "folder " + std::to_string(10 + i % kFolders) + "/clip " + std::to_string(10000 + i) + ".mov";
        int64_t n = size(rng);
        fs::create_directories((src / "many2000" / rel).parent_path());
        writeSized(src / "many2000" / rel, n, rng);
        all.emplace_back(rel, n);
      }
      const char* only = std::getenv("CUEBOLT_BENCH_FILES");
      for (int count : counts) {
        if (only && ("," + std::string(only) + ",").find("," + std::to_string(count) + ",") == std::string::npos)
          continue;
        Case c{std::to_string(count) + " files", src / ("many" + std::to_string(count)), {}, 0};
        for (int i = 0; i < count; ++i) {
          if (count != counts.back()) {
            fs::create_directories((c.folder / all[i].first).parent_path());
            fs::create_hard_link(src / "many2000" / all[i].first, c.folder / all[i].first);
          }
          c.rels.push_back(c.folder.filename().string() + "/" + all[i].first);
          c.bytes += all[i].second;
        }
        cases.push_back(c);
      }
    }
    const auto pause = std::chrono::milliseconds(
        std::max(0, std::atoi(std::getenv("CUEBOLT_BENCH_SETTLE_MS") ? std::getenv("CUEBOLT_BENCH_SETTLE_MS") : "2000")));
    RsyncDaemon rsyncd(src, root / "rsyncd");
    bench::Nginx nginx(src, root / "nginx", 64, {}, static_cast<int>(cpus.size()));
    std::map<std::string, Figures> figs;
    const fs::path out = root / "out";
    // Whatever a contender wrote goes before the next one starts.
    auto clean = [&] {
      std::error_code ec;
      fs::remove_all(out, ec);
      fs::create_directories(out);
      settle(root, pause);
    };
    auto syncAll = [&] {
      std::vector<std::string> sync{"sync"};
      for (auto& p : filesUnder(out)) sync.push_back(std::move(p));
      return runQuiet(sync) == 0;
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
            std::vector<std::string> args{"rsync", "-a", "-W"};
            if (who == "rsync-fsync") args.push_back("--fsync");
            args.push_back(from);
            args.push_back(out.string() + "/");
            const double daemon0 = cpuWithChildren(rsyncd.pid()), client0 = childrenCpu();
            auto t0 = Clock::now();
            if (runQuiet(args) != 0) throw std::runtime_error(who + " failed");
            secs[who] = since(t0);
            // The daemon's process for the transfer is counted once the daemon has
            // waited for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            f.rsyncCpu[who].push_back(cpuWithChildren(rsyncd.pid()) - daemon0 + childrenCpu() - client0);
          } else if (who == "cp+fsync") {
            auto t0 = Clock::now();
            if (runQuiet({"cp", "-a", c.folder.string(), out.string() + "/"}) != 0) throw std::runtime_error("cp failed");
            if (!syncAll()) throw std::runtime_error("sync failed");
            secs[who] = since(t0);
          } else if (who == "openssl") {
            std::vector<std::string> sums{"openssl", "dgst", "-sha256"};
            for (const auto& rel : c.rels) sums.push_back((src / rel).string());
            auto t0 = Clock::now();
            if (runQuiet(sums) != 0) throw std::runtime_error("openssl failed");
            secs[who] = since(t0);
          } else if (who == "nginx+sync") {
            // One curl for every file, then openssl's SHA-256 of them all, then a sync.
            std::ofstream(root / "curl.conf") << [&] {
              std::string conf;
              for (size_t i = 0; i < c.rels.size(); ++i) {
                std::string url = nginx.url("/" + c.rels[i]);
                for (size_t q = 0; (q = url.find(' ', q)) != std::string::npos;) url.replace(q, 1, "%20");
                conf += "url = \"" + url + "\"\noutput = \"" + (out / std::to_string(i)).string() + "\"\n";
              }
              return conf;
            }();
            std::vector<std::string> sums{"openssl", "dgst", "-sha256"};
            for (size_t i = 0; i < c.rels.size(); ++i) sums.push_back((out / std::to_string(i)).string());
            auto t0 = Clock::now();
            if (runQuiet({"curl", "-s", "-f", "-K", (root / "curl.conf").string()}) != 0 || runQuiet(sums) != 0 ||
                !syncAll())
              throw std::runtime_error("curl, openssl or sync failed");
            secs[who] = since(t0);
          } else {
            NodeRun n;
            Program prog;
            if (who == "node-old") prog.path = oldProgram;
            try {
              n = runNode(root / ("nodes-" + newId()), c.folder, static_cast<int64_t>(c.rels.size()), c.bytes,
                          [&] { settle(root, pause); }, prog, prog);
            } catch (const std::exception& e) {
              n.why = e.what();
            }
            if (!n.ok) {
              std::fprintf(stderr, "%s, %s: %s\n", c.name.c_str(), who.c_str(), n.why.c_str());
              rc = 1;
              failed = true;
              continue;
            }
            secs[who] = n.secs;
            f.answerMs[who].push_back(n.answerMs);
            f.peak[who].push_back(n.rssPeakMB);
            f.hwm[who].push_back(n.hwmMB);
            f.after[who].push_back(n.rssAfterMB);
            f.cpuA[who].push_back(n.cpuA);
            f.cpuB[who].push_back(n.cpuB);
            std::printf("run %d, %s, %s: processor A %.2f s, B %.2f s; B's RSS peak %.0f MiB, after %.0f MiB\n",
                        rep + 1, c.name.c_str(), who.c_str(), n.cpuA, n.cpuB, n.rssPeakMB, n.rssAfterMB);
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
        const std::string load = loadNow();
        std::printf("%s (in this order); load %s\n", line.c_str(), load.c_str());
        std::fflush(stdout);
        if (!failed) {
          f.rounds.push_back(std::move(secs));
          f.loads.push_back(load);
        }
      }
    }
    std::printf("\nmin / median / max of %d rounds on cores %s\n", repeats, pinned.c_str());
    for (const auto& c : cases) {
      auto& f = figs[c.name];
      std::printf("%s (%.2f GB, %zu complete rounds; loads at their ends:", c.name.c_str(),
                  static_cast<double>(c.bytes) / 1e9, f.rounds.size());
      for (const auto& l : f.loads) std::printf(" [%s]", l.c_str());
      std::printf(")\n");
      for (const auto& who : kContenders) std::printf("  %-12s %s s\n", who.c_str(), spread(f.of(who), "%.2f").c_str());
      for (const char* who : {"rsync-fsync", "rsync"}) {
        if (f.rsyncCpu[who].empty()) continue;
        std::vector<double> perFile;
        for (double s : f.rsyncCpu[who]) perFile.push_back(s * 1000 / static_cast<double>(c.rels.size()));
        std::printf("  %s: processor s, client and daemon %s   (per file %s ms)\n", who,
                    spread(f.rsyncCpu[who], "%.2f").c_str(), spread(perFile, "%.2f").c_str());
      }
      for (const char* node : {"node", "node-old"}) {
        if (f.of(node).empty()) continue;
        for (const auto& ref : kContenders)
          if (ref != node && ref.rfind("node", 0) != 0)
            std::printf("  %s/%s %s\n", node, ref.c_str(), spread(f.over(node, ref), "%.2f").c_str());
        if (std::string(node) == "node" && !f.of("node-old").empty())
          std::printf("  node/node-old %s\n", spread(f.over("node", "node-old"), "%.2f").c_str());
        std::vector<double> mbs, perFileB;
        for (double s : f.of(node)) mbs.push_back(static_cast<double>(c.bytes) / 1e6 / s);
        for (double s : f.cpuB[node]) perFileB.push_back(s * 1000 / static_cast<double>(c.rels.size()));
        std::printf("  %s: MB/s %s; job answer %s ms\n", node, spread(mbs, "%.0f").c_str(),
                    spread(f.answerMs[node], "%.0f").c_str());
        std::printf("  %s: processor s A %s   B %s   (B per file %s ms)\n", node, spread(f.cpuA[node], "%.2f").c_str(),
                    spread(f.cpuB[node], "%.2f").c_str(), spread(perFileB, "%.2f").c_str());
        std::printf("  %s: B's RSS MiB sampled peak %s   high-water %s   3 s after %s\n", node,
                    spread(f.peak[node], "%.0f").c_str(), spread(f.hwm[node], "%.0f").c_str(),
                    spread(f.after[node], "%.0f").c_str());
      }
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
