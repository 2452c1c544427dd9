#pragma once
// What placement reads and changes of this node's own items. The state of jobs
// provides it; every change goes through its rules (sequence numbers, pages, peers).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "node/common/records.h"

namespace cuebolt::node {

using ItemFn = std::function<void(Item&)>;
using JobPtr = std::shared_ptr<const Job>;
using WorkFn = std::function<void(Work&)>;

class ItemPort {
 public:
  virtual ~ItemPort() = default;
  // A copy of the job; null when it is not stored.
  virtual JobPtr jobCopy(const std::string& job) const = 0;
  // Changes this node's item and tells the pages and the job's other nodes.
  virtual void setSelf(const std::string& job, int64_t idx, const ItemFn& fn) const = 0;
  // A copy of the item's work record.
  virtual Work work(const std::string& job, int64_t idx) const = 0;
  // Changes what the item's work record says Resolume may hold (its undo record,
  // its intent, its undo mark), durable before it returns, so a change asked of
  // Resolume is never lost from the record by a crash. A failed write is logged and
  // left to the periodic save.
  virtual void workDurably(const std::string& job, int64_t idx, const WorkFn& fn) const = 0;
  // Changes the item and its work record together, on disk before anyone is told.
  virtual void setSelfAndWork(const std::string& job, int64_t idx, const WorkFn& work, const ItemFn& fn) const = 0;
};

}  // namespace cuebolt::node
