#pragma once
// Stores on temporary folders, and the records and undo cells the store tests use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "node/state/store.h"

namespace cuebolt::node {

struct StoreDir {
  fs::path path = fs::temp_directory_path() / ("cbt-store-" + newId());
  StoreDir() { fs::create_directories(path); }
  ~StoreDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A clock that moves one millisecond per reading, so every stamp is distinct.
struct Ticks {
  int64_t t = 1000;
  std::function<int64_t()> fn() {
    return [this] { return ++t; };
  }
};

inline JobRec rec(const std::string& id, int64_t created, int files = 3, const std::string& origin = "o") {
  JobRec r;
  r.job.id = id;
  r.job.created = created;
  r.job.origin.id = origin;
  for (int i = 0; i < files; ++i) {
    FileSpec f;
    f.idx = i;
    f.name = "f" + std::to_string(i);
    r.job.files.push_back(f);
  }
  return r;
}

// A record whose single item of target "t" is in the given phase.
inline JobRec recIn(const std::string& id, int64_t created, const std::string& ph) {
  auto r = rec(id, created, 1);
  Item it;
  it.phase = ph;
  it.seq = 1;
  r.states["t"] = {it};
  return r;
}

inline AppliedSlot cell(int64_t clip) {
  return AppliedSlot{.layer = 1, .clip = clip, .oldPath = "/old" + std::to_string(clip), .newPath = "/new"};
}

inline std::vector<AppliedSlot> appliedOn(const fs::path& dir, const std::string& job, int64_t idx) {
  Store s(dir);
  std::vector<AppliedSlot> out;
  s.read(job, [&](const JobRec& r) {
    if (idx < static_cast<int64_t>(r.work.size()) && r.work[idx]) out = r.work[idx]->applied;
  });
  return out;
}

inline void appendRaw(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

}  // namespace cuebolt::node
