// The route table: every request reaches a handler through one router, each
// handler behind its guard, the whole router behind the fault reply.
#include <fmt/format.h>

#include <atomic>
#include <map>

#include "base/gzip.h"
#include "base/mux.h"
#include "base/rawbody.h"
#include "base/text.h"
#include "netx/announce.h"
#include "netx/discovery.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/routes.h"
#include "node/api/servefile.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/web/pages.h"
#include "sys/memory.h"
#include "sys/self.h"
#include "sys/wide.h"

namespace cuebolt::node {

using http::Handler;
using http::Request;
using http::ResponseWriter;

namespace {

// Operator routes: the role first (401/403), then the page header for anything but
// GET (a cross-site form cannot set it).
Handler uiAuth(Api& n, Handler h) {
  return [&n, h = std::move(h)](ResponseWriter& w, Request& r) {
    std::string role = roleOf(n.cfg.get(), r, unixNow());
    if (role != "op") return authFail(w, r, role);
    if (r.method != "GET" && r.headers.get("X-Cbt-UI") != "1") return writeErr(w, 403, "thiếu header");
    r.role = "op";
    h(w, r);
  };
}

// Routes open to guests too.
Handler guestAuth(Api& n, Handler h) {
  return [&n, h = std::move(h)](ResponseWriter& w, Request& r) {
    std::string role = roleOf(n.cfg.get(), r, unixNow());
    if (role.empty()) return authFail(w, r, role);
    if (r.method != "GET" && r.headers.get("X-Cbt-UI") != "1") return writeErr(w, 403, "thiếu header");
    r.role = role;
    h(w, r);
  };
}

// Peer routes: the caller must send this node's group code, byte for byte.
Handler peerAuth(Api& n, Handler h) {
  return [&n, h = std::move(h)](ResponseWriter& w, Request& r) {
    if (r.headers.get("X-Cbt-Group") != n.cfg.get().group) return writeErr(w, 403, "khác mã nhóm Cuebolt");
    h(w, r);
  };
}

// Tools on this machine only, under the operator's Host rule: a page of another
// site that rebinds its name to 127.0.0.1 does not get in.
Handler localOnly(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!isLoopback(r) || !hostIsThisMachine(r.host())) return writeErr(w, 403, "chỉ dùng trên máy này");
    h(w, r);
  };
}

}  // namespace

Handler recoverMW(Logger& log, Handler h) {
  return [&log, h = std::move(h)](ResponseWriter& w, Request& r) {
    auto fault = [&](const std::string& what) {
      log.errorf("lỗi xử lý {} {}: {}\n{}", r.method, r.path, what, stackTrace());
      if (w.headerSent()) return;  // the reply has begun: nothing more to say
      w.header().del("Content-Length");
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.header().set("X-Content-Type-Options", "nosniff");
      w.writeHeader(500);
      w.write("{\"error\":\"lỗi nội bộ\"}\n");
    };
    try {
      h(w, r);
    } catch (const http::AbortHandler&) {
      throw;
    } catch (const Error& e) {
      if (e.is(http::ErrClientGone)) {
        // A phone leaving the Wi-Fi, a closed tab, a client that stopped reading: no
        // fault here, one plain line, and nothing more is sent on the connection.
        log.infof("máy {} ngắt kết nối ({} {}): {}", r.remoteAddr, r.method, r.path, e.text());
        throw http::AbortHandler{};
      }
      if (e.status() > 0 && !w.headerSent())
        writeErr(w, e.status(), e.text());
      else
        fault(e.text());
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("unknown exception");
    }
  };
}

namespace {

// Per-thread CPU times of this process, by thread id.
std::map<std::string, sys::ThreadTime> threadTimes() {
  std::map<std::string, sys::ThreadTime> out;
  for (auto& t : sys::threadTimes()) out[t.id] = t;
  return out;
}

void textReply(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write(body);
}

// A profile run holds its connection's thread while it samples: runs are short and
// one at a time in the process (embedded nodes share it), so callers cannot pile
// up threads that sleep.
constexpr int kProfileDefaultSeconds = 10;
constexpr int kProfileMaxSeconds = 30;
std::atomic<bool> profiling{false};

// The profiling index: what the process is made of right now.
void pprofIndex(ResponseWriter& w, Request& r) {
  std::string out = fmt::format(
      "Cuebolt profiles\n\n/debug/pprof/profile?seconds=N  CPU time per thread over N seconds (1 to {}, default {}, one "
      "run at a time)\n\n",
      kProfileMaxSeconds, kProfileDefaultSeconds);
  out += sys::processSummary();
  out += "\nthreads:\n";
  for (auto& [tid, v] : threadTimes()) out += fmt::format("{:>8} {:<16} {} ticks\n", tid, v.name, v.ticks);
  textReply(w, out);
}

// A CPU profile: the CPU time each thread used over the sampling period.
void pprofProfile(ResponseWriter& w, Request& r) {
  int seconds = kProfileDefaultSeconds;
  if (r.hasQuery("seconds")) {
    auto asked = parseInt(r.query("seconds"));
    if (!asked || *asked < 1 || *asked > kProfileMaxSeconds)
      return writeErr(w, 400, fmt::format("seconds phải là số giây từ 1 đến {}", kProfileMaxSeconds));
    seconds = static_cast<int>(*asked);
  }
  if (profiling.exchange(true)) return writeErr(w, 429, "đang đo một lần khác — thử lại sau ít giây");
  struct Release {
    ~Release() { profiling = false; }
  } release;
  auto before = threadTimes();
  r.ctx.sleep(std::chrono::seconds(seconds));
  auto after = threadTimes();
  std::string out = fmt::format("CPU ticks per thread over {} s ({} ticks/s)\n", seconds, sys::cpuTicksPerSecond());
  for (auto& [tid, v] : after) {
    long long used = v.ticks - (before.count(tid) ? before[tid].ticks : 0);
    out += fmt::format("{:>8} {:<16} {}\n", tid, v.name, used);
  }
  textReply(w, out);
}

void registerRoutes(Api& n, http::Mux& m) {
  auto none = [&m](const char* pattern, Handler h, http::Runs runs = http::Runs::OnThread) {
    m.handle(pattern, std::move(h), runs);
  };
  auto peer = [&](const char* pattern, Handler h) { m.handle(pattern, peerAuth(n, std::move(h))); };
  auto op = [&](const char* pattern, Handler h) { m.handle(pattern, uiAuth(n, std::move(h))); };
  auto any = [&](const char* pattern, Handler h) { m.handle(pattern, guestAuth(n, std::move(h))); };
  auto local = [&](const char* pattern, Handler h) { m.handle(pattern, localOnly(std::move(h))); };

  // Peer API. The liveness answers of other nodes and of the supervisor are
  // answered at once (they read settings held in memory): given even when every
  // handler thread is busy, so a busy machine is not taken for one that is gone.
  // The reply names this node's addresses: a node that hears it at a new one asks
  // here, at an address it already knows, before it believes that address.
  Handler hPing = [&n](ResponseWriter& w, Request&) {
    netx::Announce a = n.node.announce();
    if (auto* d = n.node.disc()) {
      for (const auto& i : d->ifaces()) a.addrs.push_back(i.ip.string());
      for (const auto& i : d->ifaces6()) a.addrs.push_back(i.ip.string());
    }
    writeJSON(w, 200, toOJson(a));
  };
  none("GET /api/v1/ping", hPing, http::Runs::AtOnce);
  none("GET /api/v1/hello", hPing, http::Runs::AtOnce);
  peer("GET /api/v1/blob/{job}/{idx}", [&n](ResponseWriter& w, Request& r) { hBlob(n, w, r); });
  peer("GET /api/v1/hash/{job}/{idx}", [&n](ResponseWriter& w, Request& r) { hHash(n, w, r); });
  peer("POST /api/v1/job", [&n](ResponseWriter& w, Request& r) { hOffer(n, w, r); });
  peer("POST /api/v1/events", [&n](ResponseWriter& w, Request& r) { hEvents(n, w, r); });
  peer("POST /api/v1/cmd", [&n](ResponseWriter& w, Request& r) { hCmd(n, w, r); });
  peer("POST /api/v1/reroute", [&n](ResponseWriter& w, Request& r) { hReroute(n, w, r); });
  peer("POST /api/v1/route", [&n](ResponseWriter& w, Request& r) { hRoute(n, w, r); });
  peer("GET /api/v1/route/{job}", [&n](ResponseWriter& w, Request& r) { hRouteGet(n, w, r); });
  // Receivers fetch straight from the sender; nothing is relayed.
  peer("GET /api/v1/relay/{job}/{idx}", [](ResponseWriter& w, Request&) {
    writeErr(w, 404, "Cuebolt 1.7: không chuyển tiếp — nhận thẳng từ máy gửi");
  });
  peer("POST /api/v1/rename", [&n](ResponseWriter& w, Request& r) { hRename(n, w, r); });
  peer("POST /api/v1/songname", [&n](ResponseWriter& w, Request& r) { hSongName(n, w, r); });

  peer("GET /api/v1/index", [&n](ResponseWriter& w, Request& r) { hIndex(n, w, r); });
  peer("GET /api/v1/resolve", [&n](ResponseWriter& w, Request& r) { hResolve(n, w, r); });
  peer("POST /api/v1/rescan", [&n](ResponseWriter& w, Request& r) { hRescan(n, w, r); });
  peer("GET /api/v1/deck", [&n](ResponseWriter& w, Request& r) { hDeck(n, w, r); });
  peer("POST /api/v1/lock", [&n](ResponseWriter& w, Request& r) { hLock(n, w, r); });
  peer("POST /api/v1/lockslot", [&n](ResponseWriter& w, Request& r) { hLockSlot(n, w, r); });
  peer("GET /api/v1/thumb", [&n](ResponseWriter& w, Request& r) { hThumb(n, w, r); });
  peer("GET /api/v1/media", [&n](ResponseWriter& w, Request& r) { hMedia(n, w, r); });

  // Page API.
  // Every page asks this first: settings in memory and a signature check, no wait.
  none("GET /ui/whoami", [&n](ResponseWriter& w, Request& r) { uWhoami(n, w, r); }, http::Runs::AtOnce);
  none("POST /ui/login", [&n](ResponseWriter& w, Request& r) { uLogin(n, w, r); });
  none("POST /ui/logout", [&n](ResponseWriter& w, Request& r) { uLogout(n, w, r); });
  op("POST /ui/password", [&n](ResponseWriter& w, Request& r) { uPassword(n, w, r); });
  op("GET /ui/config", [&n](ResponseWriter& w, Request& r) { uConfigGet(n, w, r); });
  op("POST /ui/config", [&n](ResponseWriter& w, Request& r) { uConfigSet(n, w, r); });
  op("POST /ui/sendto", [&n](ResponseWriter& w, Request& r) { uSendTo(n, w, r); });
  op("POST /ui/boxlock", [&n](ResponseWriter& w, Request& r) { uBoxLock(n, w, r); });
  op("POST /ui/pick", [&n](ResponseWriter& w, Request& r) { uPick(n, w, r); });
  op("POST /ui/reveal", [&n](ResponseWriter& w, Request& r) { uReveal(n, w, r); });
  any("POST /ui/job", [&n](ResponseWriter& w, Request& r) { uJob(n, w, r); });
  op("POST /ui/probe", [&n](ResponseWriter& w, Request& r) { uProbe(n, w, r); });
  op("POST /ui/cmd", [&n](ResponseWriter& w, Request& r) { uCmd(n, w, r); });
  op("POST /ui/job/delete", [&n](ResponseWriter& w, Request& r) { uJobDelete(n, w, r); });
  op("POST /ui/link", [&n](ResponseWriter& w, Request& r) { uLink(n, w, r); });
  any("POST /ui/route", [&n](ResponseWriter& w, Request& r) { uRoute(n, w, r); });
  op("POST /ui/quit", [&n](ResponseWriter& w, Request& r) { uQuit(n, w, r); });
  op("POST /ui/restart", [&n](ResponseWriter& w, Request& r) { uRestart(n, w, r); });
  op("POST /ui/firewall", [&n](ResponseWriter& w, Request& r) { uFirewall(n, w, r); });
  op("POST /ui/openlogs", [&n](ResponseWriter& w, Request& r) { uOpenLogs(n, w, r); });
  op("POST /ui/rescan", [&n](ResponseWriter& w, Request& r) { uRescan(n, w, r); });
  any("GET /ui/index", [&n](ResponseWriter& w, Request& r) { uIndex(n, w, r); });
  op("GET /ui/resolve", [&n](ResponseWriter& w, Request& r) { uResolve(n, w, r); });
  any("GET /ui/deck", [&n](ResponseWriter& w, Request& r) { uDeck(n, w, r); });
  op("POST /ui/lock", [&n](ResponseWriter& w, Request& r) { uLock(n, w, r); });
  op("POST /ui/lockslot", [&n](ResponseWriter& w, Request& r) { uLockSlot(n, w, r); });
  any("POST /ui/slot/upload", [&n](ResponseWriter& w, Request& r) { uSlotUpload(n, w, r); });
  op("POST /ui/slot/path", [&n](ResponseWriter& w, Request& r) { uSlotPath(n, w, r); });
  any("GET /ui/thumb", [&n](ResponseWriter& w, Request& r) { uThumb(n, w, r); });
  any("GET /ui/media", [&n](ResponseWriter& w, Request& r) { uMedia(n, w, r); });
  op("GET /ui/remote", [&n](ResponseWriter& w, Request& r) { uRemoteList(n, w, r); });
  op("POST /ui/remote/save", [&n](ResponseWriter& w, Request& r) { uRemoteSave(n, w, r); });
  op("POST /ui/remote/remove", [&n](ResponseWriter& w, Request& r) { uRemoteRemove(n, w, r); });
  op("POST /ui/remote/find", [&n](ResponseWriter& w, Request& r) { uRemoteFind(n, w, r); });
  op("POST /ui/remote/test", [&n](ResponseWriter& w, Request& r) { uRemoteTest(n, w, r); });
  op("GET /ui/stats", [&n](ResponseWriter& w, Request& r) { uStats(n, w, r); });
  op("GET /ui/state", [&n](ResponseWriter& w, Request& r) { uState(n, w, r); });
  any("GET /ui/events", [&n](ResponseWriter& w, Request& r) { uEvents(n, w, r); });
  op("POST /ui/peers/add", [&n](ResponseWriter& w, Request& r) { uPeerAdd(n, w, r); });
  op("POST /ui/peers/remove", [&n](ResponseWriter& w, Request& r) { uPeerRemove(n, w, r); });
  op("POST /ui/peers/exclude", [&n](ResponseWriter& w, Request& r) { uPeerExclude(n, w, r); });
  op("POST /ui/kick", [&n](ResponseWriter& w, Request& r) { uKick(n, w, r); });
  any("POST /ui/upload", [&n](ResponseWriter& w, Request& r) { uUpload(n, w, r); });
  any("GET /ui/upload/part", [&n](ResponseWriter& w, Request& r) { uUploadPart(n, w, r); });
  any("GET /ui/guest", [&n](ResponseWriter& w, Request& r) { uGuest(n, w, r); });
  op("POST /ui/rename", [&n](ResponseWriter& w, Request& r) { uRename(n, w, r); });
  op("POST /ui/songname", [&n](ResponseWriter& w, Request& r) { uSongName(n, w, r); });
  op("POST /ui/privacy", [](ResponseWriter& w, Request&) { writeOK(w); });
  op("GET /ui/logs", [&n](ResponseWriter& w, Request& r) {
    int64_t after = parseInt(r.query("after")).value_or(0);
    OJson reply;  // keys in ascending order, lines in their record order
    reply["dir"] = sys::utf8FromPath(n.log.dir());
    reply["lines"] = OJson::array();
    for (auto& l : n.log.since(after, 800)) reply["lines"].push_back(toOJson(l));
    writeJSON(w, 200, reply);
  });

  // Pages: the page address, then every other GET path.
  auto hooks = std::make_shared<PageHooks>();
  hooks->role = [&n](const Request& r) { return roleOf(n.cfg.get(), r, unixNow()); };
  hooks->tokenRole = [&n](const std::string& t) { return sessionRole(n.cfg.get(), t, unixNow()); };
  hooks->loopback = [](const Request& r) { return isLoopback(r); };
  hooks->grantSession = [&n](ResponseWriter& w, const std::string& role) {
    setSessionCookie(w, signSession(n.cfg.get(), role, kSessionLife, unixNow()), kSessionLife);
  };
  // The page files have no date of their own (they are part of the program): only
  // their entity tags answer conditional requests.
  hooks->serveBytes = [](ResponseWriter& w, const Request& r, std::string_view bytes, const std::string& type,
                         std::string_view etag) {
    serveContent(
        w, r, 0, static_cast<int64_t>(bytes.size()), type,
        [&w, bytes](int64_t off, int64_t len) {
          w.write(bytes.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
        },
        etag);
  };
  Handler page = [hooks](ResponseWriter& w, Request& r) { servePage(*hooks, w, r); };
  none("GET /{$}", page);
  none("GET /index.html", page);
  none("GET /", [hooks](ResponseWriter& w, Request& r) { serveStatic(*hooks, w, r); });

  // Profiling, for tools on this machine only.
  local("GET /debug/pprof/", pprofIndex);
  local("GET /debug/pprof/profile", pprofProfile);
}

}  // namespace

namespace {

// An answer at least this big (as the handler wrote it: the count is taken inside
// the compressing writer) was built in memory a few times over: the records, the
// JSON document, its text, the escaped text.
constexpr uint64_t kBigAnswer = 256 * 1024;

// Counts the bytes a handler writes and passes everything on.
class SizeWriter final : public ResponseWriter, public http::Wrapping {
 public:
  explicit SizeWriter(ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  void write(std::string_view data) override {
    written_ += data.size();
    inner_.write(data);
  }
  void flush() override { inner_.flush(); }
  bool headerSent() const override { return inner_.headerSent(); }
  int status() const override { return inner_.status(); }
  void sendFile(int fd, int64_t offset, int64_t len) override { inner_.sendFile(fd, offset, len); }
  void setWriteDeadline(Clock::time_point at) override { inner_.setWriteDeadline(at); }
  std::shared_ptr<http::Stream> stream(http::StreamOptions opts) override { return inner_.stream(std::move(opts)); }
  // A raw body (a proxied file) is no answer built in memory: not counted.
  ResponseWriter* passThrough() override { return &inner_; }
  uint64_t written() const { return written_; }

 private:
  ResponseWriter& inner_;
  uint64_t written_ = 0;
};

// Gives the heap's free pages back after a big answer. Each connection is served on
// a thread of its own, whose allocator pool keeps what the answer freed: six pages
// loading a map of 8,000 cells at once left a hundred MiB held long after.
Handler releaseAfterBig(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    SizeWriter sized(w);
    h(sized, r);
    if (sized.written() >= kBigAnswer) sys::releaseFreeMemory();
  };
}

}  // namespace

Routes routes(Api& n) {
  auto mux = std::make_shared<http::Mux>();
  registerRoutes(n, *mux);
  // JSON answers go compressed to callers that ask (pages on a show's Wi-Fi load
  // indexes of thousands of clips); peers and tools that do not ask get them plain.
  return {http::gzipJSONReplies(
              releaseAfterBig(recoverMW(n.log, [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }))),
          [mux](std::string_view method, const std::string& path) { return mux->atOnce(method, path); }};
}

}  // namespace cuebolt::node
