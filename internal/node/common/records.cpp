#include "node/common/records.h"

#include "base/json.h"

namespace cuebolt::node {

std::string FileSpec::matchName() const { return dir.empty() ? name : dir + "/" + name; }

OJson toOJson(const Job& job, const JobRec& v) {
  OJson j = toOJson(v);
  j["job"] = toOJson(job);  // replaces the value in place: the key keeps its position
  return j;
}

}  // namespace cuebolt::node
