// Offering a job to its targets, and accepting an offer.
//
// The origin offers a stored job to every target but itself, each in a task of its
// own, until the target accepts it or refuses it outright; a target that cannot be
// reached (no address, no connection, a time-out, a busy 503) is tried again after
// 1, 2, 4, 8 and then every 16 s for up to 30 minutes. Until a target reports item
// states of its own, the origin shows placeholders for its items: "queued" from the
// launch, "offline" after the first failed try, "error" after a refusal. A
// placeholder never hides a state the target reported (the store's rule).
#include "node/jobs/offer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ids.h"
#include "base/text.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/receive/naming.h"
#include "node/receive/receiver.h"
#include "node/receive/routing.h"
#include "node/state/store.h"

namespace cuebolt::node {

std::optional<Error> asHTTP(const std::exception_ptr& ep) {
  std::exception_ptr cur = ep;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const Error& e) {
      if (e.is(ErrPeerReply)) return e;
      cur = e.cause();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Jobs::offer(const std::string& jobId, const NodeRef& target) {
  auto job = s_.store.jobCopy(jobId);
  if (!job) return;
  const CallBody body(toOJson(*job));
  const auto deadline = Clock::now() + kOfferFor;
  Duration pause = 1s;
  bool failed = false;
  auto placeholders = [&](const std::string& phase, const std::string& msg) {
    for (size_t i = 0; i < job->files.size(); ++i)
      if (s_.store.placeholder(jobId, target.id, static_cast<int64_t>(i), phase, msg))
        s_.hub.item(jobId, target.id, static_cast<int>(i));
  };
  for (;;) {
    if (Clock::now() >= deadline || ctx().done()) return;
    if (!s_.store.has(jobId)) return;  // deleted meanwhile
    try {
      s_.client.peerCall(ctx(), target.id, "POST", "/api/v1/job", body, 10s);
      return;
    } catch (...) {
      auto ep = std::current_exception();
      if (auto refusal = asHTTP(ep); refusal && refusal->status() != 503) {
        placeholders(phases::kError, "máy nhận từ chối: " + refusal->text());
        s_.log.warnf("{} từ chối job: {}", target.name, refusal->text());
        return;
      }
      if (!failed) {
        failed = true;
        placeholders(phases::kOffline, "máy chưa kết nối — sẽ gửi khi online");
      }
    }
    if (!ctx().sleep(pause)) return;
    if (pause < 10s) pause *= 2;
  }
}

void Jobs::acceptJob(const std::string& callerIP, Job job) {
  Config c = s_.cfg.get();
  if (!c.receive || (!c.useResolume && !job.copy))
    throw Error(fmt::format("máy {} đang tắt chế độ nhận file", c.nodeName), 409);
  // The ids go into the paths of later requests (file bytes, hashes, routes): only
  // ids of their plain form are taken.
  if (job.files.empty() || job.files.size() > kMaxOfferFiles || !idForm(job.id) || !idForm(job.origin.id) ||
      !jobTextClean(job))
    throw Error("job không hợp lệ", 409);
  bool mine = false;
  for (const auto& t : job.targets) mine = mine || t.id == c.nodeId;
  if (!mine) throw Error("job không gửi cho máy này", 409);
  // No node offers a job to itself.
  if (job.origin.id == c.nodeId) throw Error("job không hợp lệ", 409);

  // The origin is where its offer came from. The other addresses an offer names are
  // kept only where this node already knows the origin to be: an offer must not
  // send this node's requests to whatever addresses it likes.
  // An offer in the name of a node the peer table knows, from an address that node
  // is not known at, keeps the known addresses only: the group code is broadcast and
  // node ids are public, so the caller may not be that node, and this node would
  // otherwise fetch the files (and take their hashes) from whoever sent it.
  {
    std::vector<std::string> known;
    for (const auto& t : s_.peers.targets(job.origin.id)) known.push_back(t.ip);
    auto bare = [](const std::string& ip) { return ip.substr(0, ip.find('%')); };
    auto isKnown = [&](const std::string& a) {
      return std::any_of(known.begin(), known.end(), [&](const std::string& k) { return bare(k) == bare(a); });
    };
    const bool callerIsOrigin = known.empty() || isKnown(callerIP);
    std::vector<std::string> kept;
    if (!callerIP.empty() && callerIsOrigin) kept.push_back(callerIP);
    for (const auto& a : callerIsOrigin ? job.origin.addrs : known)
      if (std::find(kept.begin(), kept.end(), a) == kept.end() && isKnown(a)) kept.push_back(a);
    job.origin.addrs = std::move(kept);
  }
  // A route's share is where an agentless machine's node writes: only a share of
  // this node's own is taken. (A route's `from` is checked where it is used, against
  // where the origin is known then.)
  if (auto own = job.routes.find(c.nodeId); own != job.routes.end())
    own->second = withOwnShare(own->second, c.shareLocal);
  int64_t total = 0;
  for (size_t i = 0; i < job.files.size(); ++i) {
    job.files[i].idx = static_cast<int64_t>(i);
    job.files[i].hash.clear();  // only the origin gives hashes
    total += job.files[i].size;
  }
  JobRec rec;
  rec.job = job;
  bool full = false;
  if (!s_.store.addOffered(std::move(rec), full)) {
    // The origin tries again later; by then running jobs may have ended.
    if (full) throw Error("máy đang bận, thử lại sau", 503);
    return;  // offered again: already here, nothing restarts
  }

  s_.store.workOf(job.id, 0, [](Work&) {});
  try {
    s_.store.save();
  } catch (const std::exception& e) {
    s_.log.warnf("không lưu được job: {}", errorText(e));
  }
  s_.hub.job(job.id);
  s_.log.infof("nhận job {} từ {} ({} file, {})", quote(job.label), job.origin.name, job.files.size(), human(total));
  // The origin may know this node while this node does not know it (only one of the
  // two lists the other): it is needed for the hashes and to hear the items' states.
  st_.findOrigin(job.origin);
  for (size_t i = 0; i < job.files.size(); ++i) s_.receiver.startItem(job.id, static_cast<int64_t>(i));
}

}  // namespace cuebolt::node
