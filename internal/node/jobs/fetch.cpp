// Receiving one file of a job from its origin: reuse of a file already there, the
// free-space check, the download slots, the addresses to fetch from, downloads with
// resume, the check against the origin's SHA-256, and retries with back-off until
// the file is complete and right or a failure is final.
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
#include "node/jobs/jobs.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/receive/freespace.h"
#include "node/receive/naming.h"
#include "node/receive/receive.h"
#include "node/shares/shares.h"
#include "transfer/download.h"
#include "transfer/errors.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

constexpr int64_t kSpareBytes = 536870912;  // room left on the drive beyond the file
constexpr int kTargetsPerPass = 4;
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

std::string Jobs::originHash(const Context& ctx, int64_t idx, const Job& job) {
  const ReceiveTimes& t = recvTimes_;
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

fs::path Jobs::fetch(const Context& ctx, const std::string& beside, const Job& job, const FileSpec& file) {
  Landed dest = landing_->destPath(beside, job, file);
  return fetchTo(ctx, dest.path, job, file);
}

void Jobs::receiveWait(const Context& ctx, const std::string& job, int64_t idx, Duration d, Gate::Slot& slot,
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

bool Jobs::waitLostShare(const Context& ctx, const std::string& jobId, int64_t idx, const std::string& name,
                         const std::exception_ptr& err) {
  if (!s_.cfg.get().agentless) return false;
  switch (transfer::sysErrno(err)) {
    case ENOENT:  // the mount's folder left behind, without the share's files
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case EHOSTDOWN:
    case ECONNABORTED: break;
    default: return false;
  }
  s_.log.warnf("{}: thư mục chia sẻ mất khi đang chép ({}) — chờ thư mục chia sẻ", name, errorText(err));
  st_.setSelf(jobId, idx, [&](Item& it) {
    it.phase = phases::kDownloading;
    it.msg = "chờ thư mục chia sẻ — " + shortErr(err) + " — sẽ nhận tiếp phần còn lại";
    it.speed = 0;
    it.wait = false;
  });
  // The mount table is read afresh at most every 10 s: until it shows the share gone,
  // the wait may pass at once, and the pause keeps the next try from following at once.
  if (!ctx.sleep(recvTimes_.backoff)) ctx.check();
  waitShare(ctx, jobId, idx);
  return true;
}

std::pair<std::vector<Target>, std::string> Jobs::receiveTargets(const Context& ctx, const Job& job,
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

fs::path Jobs::fetchTo(const Context& ctx, fs::path dest, const Job& job0, const FileSpec& file) {
  const ReceiveTimes& times = recvTimes_;
  const std::string jobId = job0.id;
  const int64_t idx = file.idx;
  const Config cfg = s_.cfg.get();
  const std::string self = cfg.nodeId;

  // A file of the right size may already be the right file.
  if (fileOK(dest, file.size)) {
    st_.setSelf(jobId, idx, phase(phases::kVerifying, "đang kiểm tra file đã có"));
    try {
      if (transfer::hashFile(ctx, dest, &s_.limiter) == originHash(ctx, idx, job0)) return dest;
    } catch (const std::exception&) {
      ctx.check();
    }
    ctx.check();
    // Another file of that size: the new one goes beside it until it is verified.
    dest += ".new";
  }

  const int64_t free = static_cast<int64_t>(s_.free.get(cfg.mediaRoot));
  if (free != 0 && free < file.size + kSpareBytes)
    throw Error(fmt::format("ổ {} không đủ chỗ (cần {}, còn {})", cfg.mediaRoot, human(file.size), human(free)));

  st_.setSelf(jobId, idx, phase(phases::kDownloading, "đang chờ lượt nhận"));

  Gate::Slot slot;
  Duration backoff = times.backoff;
  bool routePull = false;
  int badHashes = 0;
  auto lastProgress = Clock::now();
  transfer::Header header{{"X-Cbt-Group", {cfg.group}}, {"X-Cbt-From", {self}}};

  for (;;) {
    ctx.check();
    slot.reset();  // each pass takes its slot anew
    auto job = s_.store.jobCopy(jobId);
    if (!job) throw Error("lần gửi đã bị xoá");
    const std::string originName = job->origin.name;
    const auto route = routeOf(*job, self);
    const bool routed = route.has_value();
    const std::string label = routed ? netx::kindLabel(route->kind) : "";

    auto [targets, reason] = receiveTargets(ctx, *job, route);
    if (!reason.empty()) {
      waitFor(jobId, idx, route->kind, "Chờ đường " + label + " — " + reason);
      pullRouteSoon(ctx, *job);
      receiveWait(ctx, jobId, idx, times.routeWait, slot, route);
      routePull = true;
      continue;
    }
    if (routePull && routed) {
      // A route that was waited for may have been changed at the origin meanwhile.
      routePull = false;
      pullRouteSoon(ctx, *job);
      auto now = s_.store.jobCopy(jobId);
      if (now && routeOf(*now, self) != route) continue;
    }

    Gate& gate = file.size <= kSmallFile ? smallSem_ : dlSem_;
    if (!gate.acquire(ctx, jobId)) ctx.check();  // jobs take turns for the slots
    slot = Gate::Slot(&gate);

    bool busy = false, again = false, attempted = false;
    std::exception_ptr lastErr;
    int tried = 0;
    for (const auto& target : targets) {
      if (tried++ == kTargetsPerPass) break;
      attempted = true;
      const std::string kind = routed ? route->kind : target.kind;
      std::string linkText = netx::kindLabel(kind) + " " + target.ip;
      std::string status = "đang nhận qua " + linkText;
      if (cfg.agentless) {  // the bytes go into the Resolume machine's share
        const std::string share = routed ? route->share : "";
        linkText = netx::kindLabel(kind) + (share.empty() ? "" : " (" + share + ")");
        status = "đang chép vào thư mục chia sẻ qua " + linkText;
      }
      auto showStatus = [&](Item& it) {
        it.phase = phases::kDownloading;
        it.msg = status;
        it.wait = false;
        it.link = kind;
      };
      // While the item shows that it waits for its route, that message stays until
      // bytes flow.
      auto cur = s_.store.getItem(jobId, self, idx);
      bool shown = !(cur && cur->wait);
      if (shown) st_.setSelf(jobId, idx, showStatus);

      // Speed: a smoothed average over samples at least 0.2 s apart; bytes already
      // held when the attempt starts do not count.
      bool first = true;
      int64_t lastBytes = 0;
      auto lastSample = Clock::now();
      double speed = 0;
      auto progress = [&](int64_t n) {
        auto now = Clock::now();
        if (first) {
          first = false;
          lastBytes = n;
          lastSample = now;
        } else if (now - lastSample > 200ms) {
          double secs = std::chrono::duration<double>(now - lastSample).count();
          double rate = static_cast<double>(n - lastBytes) / secs;
          speed = speed == 0 ? rate : 0.7 * speed + 0.3 * rate;
          lastSample = now;
          lastBytes = n;
        }
        lastProgress = now;
        bool show = !shown;
        shown = true;
        st_.setSelf(jobId, idx, [&](Item& it) {
          if (show) showStatus(it);
          it.done = n;
          it.speed = speed;
        });
      };

      // The attempt ends early when the route changes, or when this machine loses the
      // address the route receives on.
      Context attempt = ctx.child();
      auto unwatch = watchRoute(jobId, idx, [attempt] { attempt.cancel(); });
      if (routed) {
        auto now = s_.store.jobCopy(jobId);
        if (!now || routeOf(*now, self) != route) attempt.cancel();
      }
      Duration idle = times.idle;
      std::atomic<bool> lost{false};
      std::thread addrWatch;
      if (routed && !cfg.agentless) {
        idle = times.routedIdle;
        if (!route->to.empty()) {
          addrWatch = std::thread([&, to = route->to] {
            while (attempt.sleep(1s)) {
              if (!localAddr(to).second) {
                lost = true;
                attempt.cancel();
                return;
              }
            }
          });
        }
      }
      const auto start = Clock::now();
      std::string got, sent;
      std::exception_ptr err;
      try {
        got = transfer::download(attempt, fmt::format("{}/api/v1/blob/{}/{}", target.base, jobId, idx), target.local,
                                 header, dest, file.size, &s_.limiter, progress, idle, &sent);
      } catch (...) {
        err = std::current_exception();
      }
      unwatch();
      const bool cutByRoute = attempt.done() && !ctx.done() && !lost;
      attempt.cancel();
      if (addrWatch.joinable()) addrWatch.join();

      if (err && lost) {
        again = true;
        break;
      }
      if (err) {
        ctx.check();
        if (cutByRoute) {
          again = true;
          break;
        }
        if (isDiskFull(err)) {
          transfer::discard(dest);
          throw Error(kDiskFull).withCause(err);
        }
        if (waitLostShare(ctx, jobId, idx, file.name, err)) {
          again = true;
          break;
        }
        if (errorIs(err, transfer::ErrSourceChanged)) {
          transfer::discard(dest);
          throw Error("file trên máy gốc đã bị sửa/xoá — gửi lại").withCause(err);
        }
        const int code = statusOf(err);
        if (code == 404)
          throw Error(fmt::format("máy gốc {} không còn file này — gửi lại từ máy gốc", originName)).withCause(err);
        if (code == 403) throw Error("máy gốc từ chối (khác mã nhóm?)").withCause(err);
        if (code == 503) {
          busy = true;
          break;
        }
        s_.log.warnf("{}: nhận qua {} lỗi: {}", file.name, linkText, errorText(err));
        lastErr = err;
        continue;
      }

      // Verify against the origin's hash, without holding a download slot; the bytes
      // reach the drive while the next file comes in through the freed slot.
      st_.setSelf(jobId, idx, phase(phases::kVerifying, "đang đối chiếu mã kiểm tra với máy gốc"));
      slot.reset();
      // A share lost under the transfer (an unmount that let the open file finish)
      // fails here by its path: the item waits for the share and takes the bytes
      // held there once it is back.
      try {
        transfer::syncPartial(dest);
      } catch (...) {
        auto e = std::current_exception();
        if (waitLostShare(ctx, jobId, idx, file.name, e)) {
          again = true;
          break;
        }
        if (!isDiskFull(e)) throw;
        transfer::discard(dest);
        throw Error(kDiskFull).withCause(e);
      }
      // The origin's hash came with the file when it knew it already; else it is asked.
      const std::string want = sent.empty() ? originHash(ctx, idx, *job) : sent;
      if (want == got) {
        try {
          return finishReceive(dest, *job, file, got, linkText, Clock::now() - start);
        } catch (...) {
          if (!waitLostShare(ctx, jobId, idx, file.name, std::current_exception())) throw;
          again = true;
          break;
        }
      }
      transfer::discard(dest);
      ++badHashes;
      s_.log.warnf("{}: mã kiểm tra sai (lần {}) — tải lại", file.name, badHashes);
      if (badHashes >= 3) throw Error("file nhận về bị lỗi 3 lần — kiểm tra cáp mạng / ổ đĩa");
      again = true;
      break;
    }
    if (again) {
      backoff = times.backoff;
      continue;
    }

    // Nothing worked in this pass: say so, wait, and back off.
    if (!attempted) lastErr = std::make_exception_ptr(Error(fmt::format("máy gốc {} đang offline", originName)));
    if (!routed && Clock::now() - lastProgress > times.giveUp)
      throw Error(fmt::format("không nhận được sau 30 phút: {}", errorText(lastErr))).withCause(lastErr);
    auto show = [&](const std::string& msg) {
      st_.setSelf(jobId, idx, [&](Item& it) {
        it.phase = phases::kDownloading;
        it.msg = msg;
        it.speed = 0;
        it.wait = false;
      });
    };
    if (busy) {
      show("máy gửi đang bận gửi cho máy khác — chờ lượt, phần đã nhận giữ nguyên");
    } else if (routed && statusOf(lastErr) == 0) {
      waitFor(jobId, idx, route->kind,
              fmt::format("Chờ đường {} — {} — sẽ nhận tiếp phần còn lại", label, shortErr(lastErr)));
      routePull = true;
    } else {
      show(fmt::format("mất kết nối, thử lại ({}) — {}", shortErr(lastErr), "sẽ nhận tiếp phần còn lại"));
    }
    if (routed) pullRouteSoon(ctx, *job);
    receiveWait(ctx, jobId, idx, backoff, slot, route);
    if (backoff < (routed ? times.routedBackoffLimit : times.backoffLimit)) backoff *= 2;
  }
}

fs::path Jobs::finishReceive(const fs::path& got, const Job& job, const FileSpec& file, const std::string& hash,
                             const std::string& linkText, Duration took) {
  // The partial file becomes the received file; a file received beside an older one
  // of the same size (".new") then takes that one's name in one rename, so the old
  // file is replaced only by a complete, verified one, and both stay when it fails.
  try {
    transfer::finish(got);
  } catch (const std::exception& e) {
    throw Error("không đổi tên file: " + errorText(e)).withCause(std::current_exception());
  }
  fs::path result = got;
  const std::string s = got.string();
  if (endsWith(s, ".new")) {
    fs::path target = s.substr(0, s.size() - 4);
    std::error_code ec;
    fs::rename(got, target, ec);
    if (!ec) result = target;
  }
  st_.setSelf(job.id, file.idx, [&](Item& it) {
    it.done = file.size;
    it.speed = 0;
  });
  st_.noteHash(result, hash);
  const int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  s_.log.infof("đã nhận {} ({}) qua {} — {}/s", file.name, human(file.size), linkText, human(file.size * 1000 / ms));
  return result;
}

}  // namespace cuebolt::node
