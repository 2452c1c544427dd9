// The peer handlers of jobs: offers, file bytes, file hashes, item events and item
// commands. Each decodes its request, calls one operation of the node and shapes
// the reply; hBlob alone decides whether a send may start and paces it.
#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/chan.h"
#include "base/ids.h"
#include "base/text.h"
#include "netx/ip.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/cmdreq.h"
#include "node/api/handlers.h"
#include "node/api/servefile.h"
#include "node/common/config.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/jobs/hashes.h"
#include "node/jobs/jobs.h"
#include "node/state/jobstate.h"
#include "node/state/store.h"
#include "node/state/sync.h"
#include "node/peers/peers.h"
#include "sys/fileinfo.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "transfer/download.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

constexpr size_t kJobBodyCap = 16u << 20;
constexpr size_t kCmdBodyCap = 1u << 20;
// What reading one body may build, estimated (a job of 2,000 files with long names
// takes a few MiB; 16 MiB of text in long strings fits as well).
constexpr size_t kBodyCostCap = 48u << 20;
// Item states in one push: a node sends at most kSyncBatch.
constexpr size_t kMaxEventsPerPush = 2 * kSyncBatch;
// Bodies above this size are read, and then read into values, only a few at a
// time, so that many large bodies at once cost the node a few bodies' worth of
// memory; a body that finds no place within kParseWait is answered 503, which the
// sender retries. A body holding a place must have arrived within kLargeBodyTime
// (16 MiB takes a few seconds on the slowest Wi-Fi), so a slow sender cannot keep
// the places from the others.
constexpr size_t kLargeBody = 64u << 10;
constexpr int kLargeParsePlaces = 2;
constexpr Duration kParseWait = 3s;
constexpr Duration kLargeBodyTime = 30s;

// A path index: a decimal integer; any other text counts as 0.
int64_t pathIndex(const std::string& text) { return parseInt(text).value_or(0); }

// A place to read a large body and read it into values; none needed for a small one.
class ParsePlace {
 public:
  ParsePlace() = default;
  ~ParsePlace() { release(); }
  // Waits for a place; 503 when none comes free in time.
  void take() {
    static Gate gate(kLargeParsePlaces);
    if (gate_) return;
    if (!gate.acquireFor(Context::background(), kParseWait)) throw Error("máy đang bận, thử lại sau", 503);
    gate_ = &gate;
  }
  void release() {
    if (!gate_) return;
    // What the parse built is freed by now; without this each serving thread keeps
    // its share, and a burst of large bodies leaves the worker that much larger.
    sys::releaseFreedMemory();
    gate_->release();
    gate_ = nullptr;
  }
  ParsePlace(const ParsePlace&) = delete;
  ParsePlace& operator=(const ParsePlace&) = delete;

 private:
  Gate* gate_ = nullptr;
};

// Whether id is the job's origin or one of its targets.
bool inJob(const Job& job, const std::string& id) {
  if (id.empty()) return false;
  if (job.origin.id == id) return true;
  return std::any_of(job.targets.begin(), job.targets.end(), [&](const NodeRef& t) { return t.id == id; });
}

// A peer body of at most cap bytes: the first kLargeBody bytes freely, the rest
// only once a place is held (and released with it).
std::string readPeerBody(Request& r, size_t cap, ParsePlace& place) {
  std::string body = r.readUpTo(std::min(cap, kLargeBody + 1));
  if (body.size() <= kLargeBody) return body;
  place.take();
  r.bodyDeadline = Clock::now() + kLargeBodyTime;
  if (auto announced = parseInt(r.headers.get("Content-Length")); announced && *announced > 0)
    body.reserve(static_cast<size_t>(std::min<int64_t>(*announced, static_cast<int64_t>(cap))));
  char buf[16384];
  while (body.size() < cap) {
    size_t got = r.read(buf, std::min(sizeof buf, cap - body.size()));
    if (got == 0) break;
    body.append(buf, got);
  }
  return body;
}

// The caller's address as addresses are kept: IPv4 (also when it came mapped into
// IPv6), IPv6 without a zone.
std::string callerIP(const Request& r) {
  std::string host, port;
  if (!http::splitHostPort(r.remoteAddr, host, port)) return {};
  if (auto ip = netx::IPAddr::parse(host); ip && ip->size() == 16)
    if (auto v4 = ip->to4()) return v4->string();
  return host;
}

std::string withoutZone(std::string ip) {
  if (auto pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);
  return ip;
}

// The target of a stored job that pushes states of its own items from anywhere
// while the peer table knows no address of it at all (nullopt for any other push).
std::optional<NodeRef> unheardTarget(Api& n, const Request& r, const std::vector<EventMsg>& events) {
  const std::string id = r.headers.get("X-Cbt-From");
  if (!idForm(id) || id == n.node.id() || !n.peers.targets(id).empty()) return std::nullopt;
  std::vector<std::string> asked;
  for (const auto& e : events) {
    if (e.node != id || std::find(asked.begin(), asked.end(), e.job) != asked.end()) continue;
    asked.push_back(e.job);
    std::optional<NodeRef> target;
    n.store.read(e.job, [&](const JobRec& rec) {
      for (const auto& t : rec.job.targets)
        if (t.id == id) target = t;
    });
    if (target) return target;
  }
  return std::nullopt;
}

}  // namespace

std::string peerSender(Api& n, const Request& r, const std::vector<std::string>& jobs) {
  const std::string id = r.headers.get("X-Cbt-From");
  if (!idForm(id)) return {};
  const std::string ip = callerIP(r);
  if (ip == "127.0.0.1" || ip == "::1") return id;
  // No node calls itself over the network.
  if (id == n.node.id()) return {};
  for (const auto& t : n.peers.targets(id))
    if (withoutZone(t.ip) == ip) return id;
  for (const auto& j : jobs)
    if (auto job = n.store.jobCopy(j); job && job->origin.id == id)
      for (const auto& a : job->origin.addrs)
        if (withoutZone(a) == ip) return id;
  return {};
}

bool fromJobMachine(Api& n, const Request& r, const std::string& job) {
  auto rec = n.store.jobCopy(job);
  return !rec || inJob(*rec, peerSender(n, r, {job}));
}

void hBlob(Api& n, ResponseWriter& w, Request& r) {
  const std::string job = r.param("job");
  const int64_t idx = pathIndex(r.param("idx"));
  auto src = n.store.srcPath(job, idx);
  // A stored path with a control character would open another file than it names.
  if (!src || hasControl(src->path)) return writeErr(w, 404, "không có file này");
  // What is sent is the open file that was compared with the job, never what a
  // name leads to later.
  auto opened = openSource(src->path, src->file);
  if (opened.changed) return writeErr(w, 409, "file gốc đã thay đổi");
  auto& file = opened.file;
  if (!file) return writeErr(w, 404, "không mở được file gốc");

  // The wait for a place is not cut short by a caller that goes away: the gate
  // answers every caller within its 10 s.
  Gate& gate = sendGate();
  if (!gate.acquireFor(Context::background(), 10s)) return writeErr(w, 503, "máy gốc đang bận gửi");
  Gate::Slot place(&gate);  // given back before the file is closed

  const bool paced = n.cfg.get().speedLimitMBps >= 1;
  // The hash the receiver checks the file against, when it is known already: the
  // receiver then need not ask for it.
  if (auto hash = n.store.fileHash(job, idx); hash && transfer::isSha256Hex(*hash))
    w.header().set(transfer::kSentHashHeader, *hash);
  serveFile(w, r, file->fd.get(), file->mtimeSec, file->size, "application/octet-stream", paced ? &n.limiter : nullptr);
}

void hHash(Api& n, ResponseWriter& w, Request& r) {
  const std::string job = r.param("job");
  const int64_t idx = pathIndex(r.param("idx"));
  int64_t wait = std::clamp<int64_t>(parseInt(r.query("wait")).value_or(0), 0, 25);
  auto a = n.jobs.waitHash(r.ctx, job, idx, wait);
  Json reply;
  reply["err"] = a.err;
  reply["hash"] = a.hash;
  reply["ready"] = a.ready;
  writeJSON(w, 200, reply);
}

void hOffer(Api& n, ResponseWriter& w, Request& r) {
  Job job;
  {
    ParsePlace place;
    const std::string body = readPeerBody(r, kJobBodyCap, place);
    try {
      Json j = parseJSONBounded(body, kBodyCostCap);
      if (!j.is_object()) throw Error("sai định dạng", 400);
      // A list of files no job may have is refused before records are made of it.
      if (auto f = j.find("files"); f != j.end() && f->is_array() && f->size() > Jobs::kMaxOfferFiles)
        return writeErr(w, 409, "job không hợp lệ");
      readJSONValue(j, job);
    } catch (const Error& e) {
      if (e.is(ErrJSONTooLarge)) return writeErr(w, 413, e.text());
      return writeErr(w, 400, "job lỗi định dạng");
    }
  }
  // Only the job's origin offers it: a node of the group cannot plant a job in
  // another node's name, nor one that names no origin.
  const std::string from = r.headers.get("X-Cbt-From");
  if (from.empty() || from != job.origin.id) return writeErr(w, 409, "job không hợp lệ");
  // The dual-stack listener reports an IPv4 caller in its mapped IPv6 form; the
  // origin's addresses are kept in the form its peers advertise.
  const std::string host = callerIP(r);
  try {
    n.jobs.acceptJob(host, std::move(job));
  } catch (const Error& e) {
    return writeErr(w, e.status() == 503 ? 503 : 409, e.text());
  }
  writeOK(w);
}

void hEvents(Api& n, ResponseWriter& w, Request& r) {
  std::vector<EventMsg> events;
  {
    ParsePlace place;
    const std::string body = readPeerBody(r, kJobBodyCap, place);
    try {
      // Each element becomes a record as soon as it is read, so the list is never
      // held whole as a document.
      eachJSONElement(body, kBodyCostCap, kMaxEventsPerPush, [&](Json& e) {
        EventMsg m;
        readJSONValue(e, m);
        events.push_back(std::move(m));
      });
    } catch (const Error& e) {
      if (e.is(ErrJSONTooLarge)) return writeErr(w, 413, e.text());
      return writeErr(w, 400, "sai định dạng");
    }
  }
  std::vector<std::string> jobs;
  for (const auto& e : events)
    if (std::find(jobs.begin(), jobs.end(), e.job) == jobs.end()) jobs.push_back(e.job);
  // States are taken only for the node that sent them, and only from where it is.
  const std::string from = peerSender(n, r, jobs);
  if (from.empty()) {
    // A target of a job this node stores, pushing from where this node has not
    // heard of it yet (just after this node started, its pushes come before its
    // datagrams do). Taking the states is not safe yet, and an answer of success
    // would make it drop them: it is refused, keeps them and pushes them again on
    // its next round, by when its address is checked.
    if (auto target = unheardTarget(n, r, events)) {
      n.state.checkPusher(*target, callerIP(r));
      return writeErr(w, 503, "chưa biết máy gửi — gửi lại sau");
    }
  }
  n.state.receiveEvents(from, events);
  writeOK(w);
}

void hCmd(Api& n, ResponseWriter& w, Request& r) {
  const std::string body = r.readUpTo(kCmdBodyCap);
  CmdReq c;
  try {
    c = readCmd(parseJSONBounded(body, 4 * kCmdBodyCap));
  } catch (const Error& e) {
    if (e.is(ErrJSONTooLarge)) return writeErr(w, 413, e.text());
    return writeErr(w, 400, "sai định dạng");
  }
  // Only a machine of the job steers its items: its origin or one of its targets.
  // An unknown job is left to the command, which answers for it.
  if (!fromJobMachine(n, r, c.job)) return writeErr(w, 403, "máy gửi lệnh không thuộc job này");
  // Whatever `node` says, a command that reaches this node runs here.
  try {
    n.jobs.command(c.job, c.idx, c.action, c.arg);
  } catch (const Error& e) {
    return writeErr(w, 409, e.text());
  }
  writeOK(w);
}

}  // namespace cuebolt::node
