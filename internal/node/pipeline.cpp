// The body of an item task: everything that happens to one file of a job on this
// node, its receiving node.
#include "node/node.h"

namespace cuebolt::node {

void Node::runItem(const Context& ctx, const std::string& jobId, int64_t idx) {
  auto job = store_->JobCopy(jobId);
  if (!job || idx < 0 || idx >= static_cast<int64_t>(job->files.size()) || ctx.done()) return;
}

}  // namespace cuebolt::node
