#pragma once
// What the benchmarks share: the size of their test file, the file itself, and
// running a reference program with its output thrown away.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"

namespace cuebolt {

// The test file's size in MiB: CUEBOLT_BENCH_MB when set (at least 1), else fallback.
inline int64_t benchMB(int64_t fallback) {
  if (const char* e = std::getenv("CUEBOLT_BENCH_MB")) return std::max(1, std::atoi(e));
  return fallback;
}

// Writes mb MiB of pseudo-random bytes from seed: nothing compresses, and every run
// moves the same bytes.
inline void writeRandomFile(const fs::path& path, int64_t mb, uint64_t seed) {
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(seed);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int64_t i = 0; i < mb; ++i) {
    for (size_t k = 0; k + 8 <= block.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + k, &v, 8);
    }
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

// Starts a program with its output thrown away; its process id. With dieWithParent
// it gets SIGTERM when the benchmark dies, so none outlives a benchmark that was killed.
inline pid_t spawnQuiet(const std::vector<std::string>& args, bool dieWithParent = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a program with its output thrown away; its exit code (-1 when it did not exit).
inline int runQuiet(const std::vector<std::string>& args) {
  pid_t pid = spawnQuiet(args);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cuebolt
