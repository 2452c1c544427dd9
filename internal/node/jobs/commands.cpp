// Item commands: the operator's actions on this node's own items of one job, carried
// out on the items' tasks.
#include <algorithm>

#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"

namespace cuebolt::node {

void Jobs::command(const std::string& jobId, int64_t idx, const std::string& action, const std::string& arg) {
  auto job = s_.store.jobCopy(jobId);
  if (!job) throw Error("không có job này");
  const std::string self = ownId();
  Receiver& rx = s_.receiver;
  if (std::none_of(job->targets.begin(), job->targets.end(), [&](const NodeRef& t) { return t.id == self; }))
    throw Error("máy này không nhận job này");
  const auto count = static_cast<int64_t>(job->files.size());
  const bool single = idx >= 0;
  std::vector<int64_t> indexes;
  if (single) {
    indexes.push_back(idx);
  } else {
    for (int64_t i = 0; i < count; ++i) indexes.push_back(i);
  }
  // Stops the item's task, changes its work record, and starts it again: the new task
  // reads the changed record from the beginning. A stopped task that is slow to end
  // changes nothing more; the new one starts when it has.
  auto restart = [&](int64_t i, const WorkFn& fn) {
    rx.stopItem(jobId, i);
    s_.store.workOf(jobId, i, fn);
    rx.restartItem(jobId, i);
  };
  for (int64_t i : indexes) {
    if (i >= count) continue;
    auto item = s_.store.getItem(jobId, self, i);
    const std::string ph = item ? item->phase : "";
    if (action == "undo") {
      // A change whose outcome is not known yet may be there to take back too.
      const Work w = st_.work(jobId, i);
      if (!w.applied.empty() || w.intent) rx.startUndo(jobId, i, arg == "force");
    } else if (action == "apply") {
      if (single || ph == phases::kReady) restart(i, [](Work& w) { w.manual = true; });
    } else if (action == "force") {
      if (single || ph == phases::kWaitLive)
        restart(i, [](Work& w) {
          w.manual = true;
          w.force = true;
        });
    } else if (action == "retry") {
      if (single || ph == phases::kError || ph == phases::kCancelled) restart(i, [](Work& w) { w.force = false; });
    } else if (action == "choose") {
      if (arg.empty()) throw Error("chưa chọn clip");
      restart(i, [&arg](Work& w) { w.choice = arg; });
    } else if (action == "cancel") {
      if (single || !isFinishedPhase(ph)) {
        rx.stopItem(jobId, i);
        st_.setSelf(jobId, i, phase(phases::kCancelled, "đã huỷ"));
        // A change of a cell cut short may have happened all the same: the cell says.
        if (st_.work(jobId, i).intent) rx.startSettle(jobId, i);
      }
    } else {
      throw Error("lệnh không hợp lệ");
    }
  }
}

}  // namespace cuebolt::node
