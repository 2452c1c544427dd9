// The job store's journal: what one durable change of an undo record costs (a line
// appended to jobs.journal and synced before the call returns), from one thread and
// from several at once (their lines share syncs). The store lives in a folder of the
// system's temporary folder, on the drive it is on: the sync is most of the cost,
// and the rest is what the store adds around it. A whole save every 256 lines, off
// the clock, keeps the journal short as the node's periodic saves do (and makes the
// store open the journal anew after each).
#include <benchmark/benchmark.h>

#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "node/state/store.h"

namespace {

using namespace cuebolt;
using namespace cuebolt::node;

constexpr int kThreads = 8;
constexpr int64_t kSaveEvery = 256;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("cbt-journal-bench-" + newId());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One store for every thread of a run: set up by thread 0 before the others start.
Folder* folder = nullptr;
Store* store = nullptr;

AppliedSlot cell(int64_t clip) {
  return AppliedSlot{.layer = 1, .clip = clip, .oldPath = "/media/old" + std::to_string(clip), .newPath = "/media/new"};
}

void BM_DurableUndoLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    folder = new Folder();
    store = new Store(folder->path);
    JobRec r;
    r.job.id = "j";
    r.job.created = 1;
    r.job.origin.id = "o";
    for (int i = 0; i < kThreads; ++i) {
      FileSpec f;
      f.idx = i;
      f.name = "f" + std::to_string(i);
      r.job.files.push_back(f);
    }
    store->add(r);
    store->save();
  }
  const int64_t idx = state.thread_index();
  int64_t n = 0;
  for (auto _ : state) {
    if (!store->addApplied("j", idx, cell(n))) state.SkipWithError("the job is gone");
    if (++n % kSaveEvery == 0) {
      state.PauseTiming();
      store->save();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete store;
    delete folder;
  }
}
BENCHMARK(BM_DurableUndoLine)->Threads(1)->Threads(kThreads)->UseRealTime()->MinTime(2.0);

}  // namespace
