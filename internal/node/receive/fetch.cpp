// Receiving one file of a job from its origin: reuse of a file already there, the
// free-space check, the download slots, the addresses to fetch from, downloads with
// resume, the check against the origin's SHA-256, and retries with back-off until
// the file is complete and right or a failure is final.
//
// One receive is a small machine (Receiver::Fetch): each state is a function that
// does its part and names the next state; a final failure is thrown. What the item
// shows on the way is written by one function (show).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "netx/addr.h"
#include "netx/kinds.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/receive/freespace.h"
#include "node/receive/naming.h"
#include "node/receive/receive.h"
#include "node/receive/receiver.h"
#include "node/receive/routing.h"
#include "node/shares/shares.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"
#include "transfer/download.h"
#include "transfer/errors.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

constexpr int64_t kSpareBytes = 536870912;  // room left on the drive beyond the file
constexpr size_t kTargetsPerPass = 4;
constexpr int64_t kSmallFile = 2 << 20;  // received through the small files' places
constexpr const char* kDiskFull = "ổ chứa thư mục media đã đầy — dọn bớt hoặc đổi thư mục trong Cài đặt";

// The HTTP status of a failed download that the download does not handle itself;
// 0 for any other failure.
int statusOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const transfer::StatusError& s) {
    return s.code();
  } catch (...) {
  }
  return 0;
}

std::string hashPath(const std::string& job, int64_t idx) {
  return fmt::format("/api/v1/hash/{}/{}?wait=20", job, idx);
}

// This node's route in a job; a route without a kind is no route.
std::optional<Route> routeOf(const Job& job, const std::string& self) {
  auto it = job.routes.find(self);
  if (it == job.routes.end() || it->second.kind.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string Receiver::originHash(const Context& ctx, int64_t idx, const Job& job) {
  const ReceiveTimes& t = times_;
  const auto deadline = Clock::now() + t.hashDeadline;
  while (Clock::now() < deadline) {
    bool answered = false, ready = false;
    std::string hash, err;
    try {
      s_.client.peerCall(ctx, job.origin.id, "GET", hashPath(job.id, idx), {}, t.hashCall,
                         [&](const std::string& body) {
                           Json j = parseJSON(body);
                           field(j, "ready", ready);
                           field(j, "hash", hash);
                           field(j, "err", err);
                         });
      answered = true;
    } catch (const std::exception&) {
      ctx.check();  // the item's end ends the wait; anything else is asked again
      st_.findOrigin(job.origin);
    }
    if (answered && ready) return hash;
    if (answered && !err.empty()) throw Error("máy gốc: " + err);
    if (!ctx.sleep(answered ? t.hashNotReady : t.hashFailed)) ctx.check();
  }
  throw Error("máy gốc không trả mã kiểm tra");
}

fs::path Receiver::fetch(const Context& ctx, const std::string& beside, const Job& job, const FileSpec& file) {
  Landed dest = landing_->destPath(beside, job, file);
  return fetchTo(ctx, dest.path, job, file, dest.fresh);
}

void Receiver::receiveWait(const Context& ctx, const std::string& job, int64_t idx, Duration d, Gate::Slot& slot,
                           const std::optional<Route>& seen) {
  slot.reset();
  Context w = ctx.child();
  auto unwatch = watchRoute(job, idx, [w] { w.cancel(); });  // a route change ends the wait early
  // A change that came after this pass read its route, but before the watch above
  // was in place, ends the wait too.
  auto now = s_.store.jobCopy(job);
  if (!now || routeOf(*now, ownId()) != seen) w.cancel();
  w.sleep(d);
  unwatch();
  w.cancel();
  ctx.check();
}

std::pair<std::vector<Target>, std::string> Receiver::receiveTargets(const Context& ctx, const Job& job,
                                                                     const std::optional<Route>& route) {
  std::vector<Target> targets;
  if (!route) {
    targets = s_.peers.targets(job.origin.id);
    if (targets.empty()) {
      for (const auto& a : job.origin.addrs)
        targets.push_back(Target{"http://" + netx::urlHost(a, static_cast<int>(job.origin.port)), "",
                                 std::string(netx::kKindOther), a});
    }
    return {targets, ""};
  }
  const std::string label = netx::kindLabel(route->kind);
  std::string reason;
  if (s_.cfg.get().agentless) {
    // A node standing in for a Resolume machine fetches from the origin as it can;
    // its route names the share the files are written to, which must answer.
    targets = s_.peers.targets(job.origin.id);
    if (!route->share.empty()) {
      try {
        shareStat(route->share, kShareProbeLimit, ctx);
      } catch (const std::exception&) {
        ctx.check();
        reason = "thư mục chia sẻ " + route->share + " không trả lời";
      }
    }
  } else if (route->kind == netx::kKindManual) {
    targets = looseTargets(*route, job);
  } else {
    auto [along, usable] = routeTargets(*route, job);
    targets = std::move(along);
    if (!usable) {
      reason = "máy này không còn nối " + label + " (" + route->to + ")";
    } else if (targets.empty()) {
      reason = "chưa thấy máy gửi qua " + label;
    }
  }
  if (reason.empty() && targets.empty()) reason = "chưa thấy máy gửi";
  return {targets, reason};
}

// One receive of one file into its destination.
class Receiver::Fetch {
 public:
  Fetch(Receiver& rx, const Context& ctx, fs::path dest, const Job& job, const FileSpec& file, bool fresh)
      : rx_(rx),
        ctx_(ctx),
        t_(rx.times_),
        cfg_(rx.s_.cfg.get()),
        self_(cfg_.nodeId),
        dest_(std::move(dest)),
        fresh_(fresh),
        job0_(job),
        jobId_(job.id),
        file_(file),
        idx_(file.idx),
        header_{{"X-Cbt-Group", {cfg_.group}}, {"X-Cbt-From", {self_}}},
        backoff_(t_.backoff) {}

  fs::path run() {
    Step s = Step::Reuse;
    while (s != Step::Done) s = step(s);
    return result_;
  }

 private:
  enum class Step {
    Reuse,     // a file of the right size is there already: it may be the right one
    Room,      // the drive must hold the file and a spare
    Route,     // a new pass: the job's route and where to fetch from, or a wait for one
    Slot,      // a download place (jobs take turns)
    Connect,   // the next target of this pass; none left: Backoff
    Transfer,  // the download from that target
    Verify,    // the bytes against the origin's hash, then the file takes its name
    Again,     // a new pass at once, the back-off from its start
    Backoff,   // nothing worked in this pass: say so, wait, and wait longer next time
    Done,
  };
  // What the item shows; a receive changes its item nowhere else.
  enum class Shows {
    Checking,   // a file already there is compared with the origin's hash
    Queued,     // waits for a download place
    RouteWait,  // waits for its route (msg); left alone when it shows just that
    Link,       // receives through the current target
    Bytes,      // bytes came in (bytes_, speed_); the link first while not shown
    Verifying,  // the bytes are compared with the origin's hash
    Paused,     // the pass failed or the share went (msg); bytes held stay
  };

  Step step(Step s) {
    switch (s) {
      case Step::Reuse: return reuse();
      case Step::Room: return room();
      case Step::Route: return route();
      case Step::Slot: return slot();
      case Step::Connect: return connect();
      case Step::Transfer: return transfer();
      case Step::Verify: return verify();
      case Step::Again: return again();
      case Step::Backoff: return backoff();
      case Step::Done: break;
    }
    return Step::Done;
  }

  Step reuse() {
    if (fresh_ || !fileOK(dest_, file_.size)) return Step::Room;
    show(Shows::Checking);
    bool same = false;
    try {
      same = transfer::hashFile(ctx_, dest_, &rx_.s_.limiter) == rx_.originHash(ctx_, idx_, job0_);
    } catch (const std::exception&) {
      ctx_.check();
    }
    ctx_.check();
    if (same) {
      // Its name may be the last step of a receive cut short before the name was on
      // the drive; it is reported saved, so it is there now.
      transfer::syncFolder(dest_.parent_path());
      result_ = dest_;
      return Step::Done;
    }
    // Another file of that size: the new one goes beside it until it is verified.
    replaces_ = dest_;
    dest_ += ".new";
    return Step::Room;
  }

  Step room() {
    const int64_t free = static_cast<int64_t>(rx_.s_.free.get(cfg_.mediaRoot));
    if (free != 0 && free < file_.size + kSpareBytes)
      throw Error(fmt::format("ổ {} không đủ chỗ (cần {}, còn {})", cfg_.mediaRoot, human(file_.size), human(free)));
    show(Shows::Queued);
    lastProgress_ = Clock::now();  // the time a receive without a route may go without bytes starts here
    return Step::Route;
  }

  Step route() {
    ctx_.check();
    slot_.reset();  // each pass takes its slot anew
    job_ = rx_.s_.store.jobCopy(jobId_);
    if (!job_) throw Error("lần gửi đã bị xoá");
    route_ = routeOf(*job_, self_);
    label_ = route_ ? netx::kindLabel(route_->kind) : "";
    auto [targets, reason] = rx_.receiveTargets(ctx_, *job_, route_);
    targets_ = std::move(targets);
    if (!reason.empty()) {
      show(Shows::RouteWait, "Chờ đường " + label_ + " — " + reason);
      rx_.pullRouteSoon(ctx_, *job_);
      rx_.receiveWait(ctx_, jobId_, idx_, t_.routeWait, slot_, route_);
      routePull_ = true;
      return Step::Route;
    }
    if (routePull_ && route_) {
      // A route that was waited for may have been changed at the origin meanwhile.
      routePull_ = false;
      rx_.pullRouteSoon(ctx_, *job_);
      auto now = rx_.s_.store.jobCopy(jobId_);
      if (now && routeOf(*now, self_) != route_) return Step::Route;
    }
    return Step::Slot;
  }

  Step slot() {
    Gate& gate = file_.size <= kSmallFile ? rx_.smallSem_ : rx_.dlSem_;
    if (!gate.acquire(ctx_, jobId_)) ctx_.check();  // jobs take turns for the slots
    slot_ = Gate::Slot(&gate);
    busy_ = false;
    attempted_ = false;
    lastErr_ = nullptr;
    next_ = 0;
    return Step::Connect;
  }

  Step connect() {
    if (next_ == targets_.size() || next_ == kTargetsPerPass) return Step::Backoff;
    target_ = targets_[next_++];
    attempted_ = true;
    kind_ = route_ ? route_->kind : target_.kind;
    linkText_ = netx::kindLabel(kind_) + " " + target_.ip;
    status_ = "đang nhận qua " + linkText_;
    if (cfg_.agentless) {  // the bytes go into the Resolume machine's share
      const std::string share = route_ ? route_->share : "";
      linkText_ = netx::kindLabel(kind_) + (share.empty() ? "" : " (" + share + ")");
      status_ = "đang chép vào thư mục chia sẻ qua " + linkText_;
    }
    // While the item shows that it waits for its route, that message stays until
    // bytes flow.
    auto cur = rx_.s_.store.getItem(jobId_, self_, idx_);
    linkShown_ = !(cur && cur->wait);
    if (linkShown_) show(Shows::Link);
    return Step::Transfer;
  }

  Step transfer() {
    // Speed: a smoothed average over samples at least 0.2 s apart; bytes already
    // held when the attempt starts do not count.
    bool first = true;
    int64_t lastBytes = 0;
    auto lastSample = Clock::now();
    speed_ = 0;
    auto progress = [&](int64_t n) {
      auto now = Clock::now();
      if (first) {
        first = false;
        lastBytes = n;
        lastSample = now;
      } else if (now - lastSample > 200ms) {
        double secs = std::chrono::duration<double>(now - lastSample).count();
        double rate = static_cast<double>(n - lastBytes) / secs;
        speed_ = speed_ == 0 ? rate : 0.7 * speed_ + 0.3 * rate;
        lastSample = now;
        lastBytes = n;
      }
      lastProgress_ = now;
      bytes_ = n;
      show(Shows::Bytes);
    };

    // The attempt ends early when the route changes, or when this machine loses the
    // address the route receives on.
    Context attempt = ctx_.child();
    auto unwatch = rx_.watchRoute(jobId_, idx_, [attempt] { attempt.cancel(); });
    if (route_) {
      auto now = rx_.s_.store.jobCopy(jobId_);
      if (!now || routeOf(*now, self_) != route_) attempt.cancel();
    }
    Duration idle = t_.idle;
    std::atomic<bool> lost{false};
    std::function<void()> unwatchAddr = [] {};
    if (route_ && !cfg_.agentless) {
      idle = t_.routedIdle;
      if (!route_->to.empty()) {
        unwatchAddr = rx_.addrWatch_->watch(route_->to, [&lost, attempt] {
          lost = true;
          attempt.cancel();
        });
      }
    }
    start_ = Clock::now();
    got_.clear();
    sent_.clear();
    part_ = transfer::File();
    std::exception_ptr err;
    try {
      got_ = transfer::download(attempt, fmt::format("{}/api/v1/blob/{}/{}", target_.base, jobId_, idx_), target_.local,
                                header_, dest_, file_.size, &rx_.s_.limiter, progress, idle, &sent_,
                                cfg_.agentless ? nullptr : &part_);
    } catch (...) {
      err = std::current_exception();
    }
    unwatch();
    unwatchAddr();
    const bool cutByRoute = attempt.done() && !ctx_.done() && !lost;
    attempt.cancel();

    if (!err) return Step::Verify;
    if (lost) return Step::Again;
    ctx_.check();
    if (cutByRoute) return Step::Again;
    if (isDiskFull(err)) {
      transfer::discard(dest_);
      throw Error(kDiskFull).withCause(err);
    }
    if (lostShare(err)) return Step::Again;
    if (errorIs(err, transfer::ErrSourceChanged)) {
      transfer::discard(dest_);
      throw Error("file trên máy gốc đã bị sửa/xoá — gửi lại").withCause(err);
    }
    const int code = statusOf(err);
    if (code == 404)
      throw Error(fmt::format("máy gốc {} không còn file này — gửi lại từ máy gốc", job_->origin.name)).withCause(err);
    if (code == 403) throw Error("máy gốc từ chối (khác mã nhóm?)").withCause(err);
    if (code == 503) {
      busy_ = true;
      return Step::Backoff;
    }
    rx_.s_.log.warnf("{}: nhận qua {} lỗi: {}", file_.name, linkText_, errorText(err));
    lastErr_ = err;
    return Step::Connect;
  }

  Step verify() {
    // Verify against the origin's hash, without holding a download slot; the bytes
    // reach the drive while the next file comes in through the freed slot.
    show(Shows::Verifying);
    slot_.reset();
    // A share lost under the transfer (an unmount that let the open file finish)
    // fails here by its path: the item waits for the share and takes the bytes
    // held there once it is back.
    try {
      if (part_.isOpen()) {
        part_.sync();
        part_ = transfer::File();
      } else {
        transfer::syncPartial(dest_);
      }
    } catch (...) {
      part_ = transfer::File();
      auto e = std::current_exception();
      if (lostShare(e)) return Step::Again;
      if (!isDiskFull(e)) throw;
      transfer::discard(dest_);
      throw Error(kDiskFull).withCause(e);
    }
    // The origin's hash came with the file when it knew it already; else it is asked.
    const std::string want = sent_.empty() ? rx_.originHash(ctx_, idx_, *job_) : sent_;
    if (want == got_) {
      try {
        result_ = finish(Clock::now() - start_);
        return Step::Done;
      } catch (...) {
        if (!lostShare(std::current_exception())) throw;
        return Step::Again;
      }
    }
    transfer::discard(dest_);
    ++badHashes_;
    rx_.s_.log.warnf("{}: mã kiểm tra sai (lần {}) — tải lại", file_.name, badHashes_);
    if (badHashes_ >= 3) throw Error("file nhận về bị lỗi 3 lần — kiểm tra cáp mạng / ổ đĩa");
    return Step::Again;
  }

  Step again() {
    backoff_ = t_.backoff;
    return Step::Route;
  }

  Step backoff() {
    if (!attempted_)
      lastErr_ = std::make_exception_ptr(Error(fmt::format("máy gốc {} đang offline", job_->origin.name)));
    if (!route_ && Clock::now() - lastProgress_ > t_.giveUp)
      throw Error(fmt::format("không nhận được sau 30 phút: {}", errorText(lastErr_))).withCause(lastErr_);
    if (busy_) {
      show(Shows::Paused, "máy gửi đang bận gửi cho máy khác — chờ lượt, phần đã nhận giữ nguyên");
    } else if (route_ && statusOf(lastErr_) == 0) {
      show(Shows::RouteWait, fmt::format("Chờ đường {} — {} — sẽ nhận tiếp phần còn lại", label_, shortErr(lastErr_)));
      routePull_ = true;
    } else {
      show(Shows::Paused,
           fmt::format("mất kết nối, thử lại ({}) — {}", shortErr(lastErr_), "sẽ nhận tiếp phần còn lại"));
    }
    if (route_) rx_.pullRouteSoon(ctx_, *job_);
    rx_.receiveWait(ctx_, jobId_, idx_, backoff_, slot_, route_);
    if (backoff_ < (route_ ? t_.routedBackoffLimit : t_.backoffLimit)) backoff_ *= 2;
    return Step::Route;
  }

  // On an agentless node, a failure of the partial file that says its share went away
  // (unmounted or cut off under the transfer): waits until the share is there again
  // and answers true; false for any other failure or node.
  bool lostShare(const std::exception_ptr& err) {
    if (!rx_.s_.cfg.get().agentless) return false;
    if (!sys::shareGoneErrno(transfer::sysErrno(err))) return false;
    rx_.s_.log.warnf("{}: thư mục chia sẻ mất khi đang chép ({}) — chờ thư mục chia sẻ", file_.name, errorText(err));
    show(Shows::Paused, "chờ thư mục chia sẻ — " + shortErr(err) + " — sẽ nhận tiếp phần còn lại");
    // The mount table is read afresh at most every 10 s: until it shows the share gone,
    // the wait may pass at once, and the pause keeps the next try from following at once.
    if (!ctx_.sleep(t_.backoff)) ctx_.check();
    rx_.waitShare(ctx_, jobId_, idx_);
    return true;
  }

  // The verified partial file becomes the received file.
  fs::path finish(Duration took) {
    fs::path result;
    try {
      result = land();
    } catch (const std::exception& e) {
      throw Error("không đổi tên file: " + errorText(e)).withCause(std::current_exception());
    }
    // The record of the file goes to the drive in one line with the item's word that
    // all its bytes are here: after a crash at any moment from now on the file is
    // known by its record, and is neither received again nor left beside a copy.
    const std::string saved = sys::utf8FromPath(result);
    rx_.st_.setSelfAndWork(
        jobId_, idx_,
        [&](Work& w) {
          w.localPath = saved;
          w.verified = true;
        },
        [&](Item& it) {
          it.done = file_.size;
          it.speed = 0;
        });
    rx_.st_.noteHash(result, got_);
    const int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    rx_.s_.log.infof("đã nhận {} ({}) qua {} — {}/s", file_.name, human(file_.size), linkText_,
                     human(file_.size * 1000 / ms));
    return result;
  }

  // Where the verified file takes its name. One received beside an older one of the
  // same size (".new") takes that one's name in one rename, so the old file is
  // replaced only by a complete, verified one; it stays beside it when the old one
  // cannot be replaced (held open). Any other name was free when the receive began,
  // and a file someone made there since is never replaced: the file takes the next
  // free name then, or is that file when it is the same one.
  fs::path land() {
    if (!replaces_.empty()) {
      try {
        transfer::finish(dest_, replaces_, true);
        return replaces_;
      } catch (const std::exception& e) {
        std::error_code ec;
        if (!fs::exists(transfer::partialPath(dest_), ec)) throw;  // renamed; its sync failed
        rx_.s_.log.warnf("{}: không thay được file cũ ({}) — file mới nằm cạnh", file_.name, errorText(e));
      }
    }
    if (transfer::finish(dest_)) return dest_;
    Landed other = uniqueName(dest_.parent_path(), sys::utf8FromPath(dest_.filename()), file_, landingNames(), true);
    if (!other.fresh) {
      transfer::discard(dest_);
      return other.path;
    }
    if (!transfer::finish(dest_, other.path)) throw Error("đã có file khác mang tên " + sys::utf8FromPath(other.path));
    return other.path;
  }

  void show(Shows what, const std::string& msg = {}) {
    auto link = [this](Item& it) {
      it.phase = phases::kDownloading;
      it.msg = status_;
      it.wait = false;
      it.link = kind_;
    };
    const JobState& st = rx_.st_;
    switch (what) {
      case Shows::Checking: st.setSelf(jobId_, idx_, phase(phases::kVerifying, "đang kiểm tra file đã có")); return;
      case Shows::Queued: st.setSelf(jobId_, idx_, phase(phases::kDownloading, "đang chờ lượt nhận")); return;
      case Shows::RouteWait: rx_.waitFor(jobId_, idx_, route_->kind, msg); return;
      case Shows::Link: st.setSelf(jobId_, idx_, link); return;
      case Shows::Bytes: {
        const bool withLink = !linkShown_;
        linkShown_ = true;
        st.setSelf(jobId_, idx_, [&](Item& it) {
          if (withLink) link(it);
          it.done = bytes_;
          it.speed = speed_;
        });
        return;
      }
      case Shows::Verifying:
        st.setSelf(jobId_, idx_, phase(phases::kVerifying, "đang đối chiếu mã kiểm tra với máy gốc"));
        return;
      case Shows::Paused:
        st.setSelf(jobId_, idx_, [&](Item& it) {
          it.phase = phases::kDownloading;
          it.msg = msg;
          it.speed = 0;
          it.wait = false;
        });
        return;
    }
  }

  Receiver& rx_;
  const Context& ctx_;
  const ReceiveTimes& t_;
  const Config cfg_;
  const std::string self_;
  fs::path dest_;
  const bool fresh_;  // the landing found nothing at dest_ a moment ago: no file to reuse
  fs::path replaces_;  // the older file of the same size the received one is to replace
  const Job& job0_;  // the job as the item task read it
  const std::string jobId_;
  const FileSpec& file_;
  const int64_t idx_;
  const transfer::Header header_;
  fs::path result_;

  // across passes
  Duration backoff_;
  bool routePull_ = false;  // the route was waited for: look whether it changed
  int badHashes_ = 0;
  Clock::time_point lastProgress_{};

  // this pass
  Gate::Slot slot_;
  JobPtr job_;
  std::optional<Route> route_;
  std::string label_;
  std::vector<Target> targets_;
  size_t next_ = 0;  // the next target to try
  bool busy_ = false, attempted_ = false;
  std::exception_ptr lastErr_;

  // this attempt
  Target target_;
  std::string kind_, linkText_, status_;
  bool linkShown_ = false;
  int64_t bytes_ = 0;
  double speed_ = 0;
  Clock::time_point start_;
  std::string got_, sent_;
  // The complete partial file, still open from the download. Not on a node that
  // writes into a share: there the sync opens it by its path again, which finds a
  // share pulled away under the transfer before the rename does.
  transfer::File part_;
};

fs::path Receiver::fetchTo(const Context& ctx, fs::path dest, const Job& job, const FileSpec& file, bool fresh) {
  return Fetch(*this, ctx, std::move(dest), job, file, fresh).run();
}

}  // namespace cuebolt::node
