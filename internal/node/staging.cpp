// The staging folder of browser uploads and its cleaning, and whether the sending
// node receives its own new job.
#include <algorithm>
#include <set>
#include <system_error>

#include "node/config.h"
#include "node/fsutil.h"
#include "node/log.h"
#include "node/node.h"

namespace cuebolt::node {
namespace {

constexpr auto kStagingKeep = std::chrono::hours(72);

// The newest modification time inside an entry, the entry itself included; entries
// whose details cannot be read are passed over.
fs::file_time_type newestIn(const fs::path& p) {
  std::error_code ec;
  auto newest = fs::last_write_time(p, ec);
  if (ec) newest = fs::file_time_type::min();
  if (!fs::is_directory(fs::symlink_status(p, ec))) return newest;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && t > newest) newest = t;
  }
  return newest;
}

// A job still needs its sources while any target lacks an item or shows one that is
// not finished (held items included).
bool unfinished(const JobRec& r) {
  for (const auto& t : r.job.targets) {
    auto it = r.states.find(t.id);
    if (it == r.states.end() || it->second.size() < r.job.files.size()) return true;
    for (const auto& i : it->second)
      if (!isFinishedPhase(i.Phase)) return true;
  }
  return false;
}

}  // namespace

fs::path Node::stagingDir() { return node::stagingDir(cfg_->Get().mediaRoot); }

void Node::cleanStaging() {
  const fs::path dir = stagingDir();
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) return;
  std::set<std::string> busy;
  store_->Each([&](const JobRec& r) {
    if (r.src.empty() || !unfinished(r)) return;
    for (const auto& s : r.src) {
      auto rel = fs::path(s).lexically_relative(dir);
      if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
      busy.insert(rel.begin()->string());
    }
  });
  const auto cutoff = fs::file_time_type::clock::now() - kStagingKeep;
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (busy.count(name) || newestIn(e.path()) >= cutoff) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (!rm) log_->Infof("đã dọn thư mục tạm {}", name);
  }
}

bool Node::selfTarget(const JobRequest& r) {
  Config c = cfg_->Get();
  if (r.self) return *r.self && c.receive && (c.useResolume || r.copy);
  if (!r.copy) return c.useResolume && c.receive && !c.selfOff;
  if (std::find(c.copyExcluded.begin(), c.copyExcluded.end(), c.nodeId) != c.copyExcluded.end()) return false;
  return c.receive;
}

}  // namespace cuebolt::node
