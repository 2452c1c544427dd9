// Job creation on the origin: the chosen paths become the job's file list (media
// files for a replace job, any files with their folder tree for a copy job), each
// file is fingerprinted, the targets are chosen among this node and the online
// peers, routes are planned, the job is stored, the pages are told, hashing starts,
// this node's own items start and every other target gets an offer task. Also the
// start-up pass that offers unfinished own jobs again.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/ids.h"
#include "base/text.h"
#include "match/names.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/phases.h"
#include "node/common/nodetasks.h"
#include "node/common/version.h"
#include "node/hub/hub.h"
#include "node/jobs/expand.h"
#include "node/jobs/hashes.h"
#include "node/jobs/jobs.h"
#include "node/state/store.h"
#include "node/peers/links.h"
#include "node/peers/peers.h"
#include "node/peers/reach.h"
#include "node/receive/naming.h"
#include "node/receive/receiver.h"
#include "node/state/jobstate.h"
#include "sys/fileinfo.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "transfer/hash.h"

namespace cuebolt::node {
namespace {

constexpr const char* kCopyMinVersion = "1.4.3";

std::string joined(const std::vector<std::string>& v, const char* sep) { return join(v, sep); }

// No file at all: the notes say why when there are any.
[[noreturn]] void noFiles(const std::vector<std::string>& notes, const char* none) {
  if (!notes.empty()) throw Error(fmt::format("không gửi được: {}", joined(notes, "; ")), 409);
  throw Error(none, 409);
}

// A file's record (without its index) from its fingerprint, or the note that says
// why there is none.
struct RecordRead {
  std::optional<FileSpec> file;
  std::string note;
};

RecordRead readRecord(const std::string& path) {
  RecordRead out;
  FileSpec f;
  try {
    auto fp = transfer::fingerprint(sys::pathFromUtf8(path));
    f.fp = fp.fp;
    f.size = fp.size;
  } catch (const std::exception& e) {
    out.note = fmt::format("{} ({})", match::baseName(path), explain(e));
    return out;
  }
  f.mtime = mtimeNs(sys::pathFromUtf8(path)).value_or(0);
  f.name = match::baseName(path);
  f.prefix = match::prefixOf(f.name);
  out.file = std::move(f);
  return out;
}

// The records of many files, in their order. Each fingerprint is a few small reads
// that mostly wait on the drive (or the page cache's locks): a few threads reading
// at once answer a job of thousands of files in a fraction of the time, and the
// bound keeps one request from taking the machine.
constexpr size_t kReadThreads = 8;
constexpr size_t kReadFilesPerThread = 32;  // fewer files than this: no helper thread

std::vector<RecordRead> readRecords(const std::vector<std::string>& paths) {
  std::vector<RecordRead> out(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) out[i] = readRecord(paths[i]);
  };
  const size_t helpers = std::min(kReadThreads, paths.size() / kReadFilesPerThread + 1) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  threads.clear();  // joins the helpers before out is handed over
  return out;
}

// The copy job's folder when no copy root names it: the local creation time and
// this node's name.
std::string timeFolder(int64_t createdMs, const std::string& nodeName) {
  std::time_t t = static_cast<std::time_t>(createdMs / 1000);
  std::tm tm = sys::localTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}.{:02d}.{:02d} - {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, safeName(nodeName));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Gate& sendGate() {
  static Gate gate(8);
  return gate;
}

Jobs::Jobs(Services s) : s_(std::move(s)), st_(s_.state) {}

std::string Jobs::ownId() const { return s_.cfg.get().nodeId; }

const Context& Jobs::ctx() const { return s_.tasks.ctx(); }

void Jobs::resumeAll() {
  const std::string self = ownId();
  std::vector<Job> own;
  s_.store.each([&](const JobRec& r) {
    if (r.job.origin.id == self) own.push_back(r.job);
  });
  s_.receiver.resume();
  for (const auto& job : own) {
    for (const auto& t : job.targets) {
      if (t.id == self || st_.targetFinished(job.id, t.id)) continue;
      s_.tasks.goGuarded("offer", [this, id = job.id, t] { offer(id, t); });
    }
  }
  st_.rebroadcast(0s);
}

Job Jobs::createJob(const JobRequest& req, std::vector<std::string>* notesOut) {
  std::vector<std::string> scratch;
  auto& notes = notesOut ? *notesOut : scratch;
  notes.clear();
  if (req.copy) return createCopyJob(req, notes);

  auto ex = expandPaths(req.paths);
  notes = std::move(ex.notes);
  if (ex.files.empty()) noFiles(notes, "không có file media nào để gửi");

  Job job;
  job.id = newId();
  job.created = nowMs();
  job.label = trimSpace(req.label);
  job.origin = s_.reach.self();
  job.guest = req.guest;
  job.approved = req.approved && !req.guest;
  job.stamp = stampOf(job.created);
  std::vector<std::string> src;
  auto reads = readRecords(ex.files);
  for (size_t k = 0; k < ex.files.size(); ++k) {
    const auto& path = ex.files[k];
    auto& f = reads[k].file;
    if (!f) {
      notes.push_back(std::move(reads[k].note));
      continue;
    }
    f->idx = static_cast<int64_t>(job.files.size());
    f->pin = req.pin;
    if (!match::folderSong(path).empty()) f->dir = match::dirName(path);
    job.files.push_back(std::move(*f));
    src.push_back(path);
  }
  if (job.files.empty()) throw Error(fmt::format("không đọc được file: {}", joined(notes, "; ")), 409);
  if (req.pin && (job.files.size() != 1 || !req.targets || req.targets->size() != 1 || req.pin->layer < 1 ||
                  req.pin->clip < 1))
    throw Error("thay theo ô: chọn đúng 1 file cho 1 ô", 409);
  if (job.label.empty())
    job.label = job.files.size() == 1 ? job.files[0].name : fmt::format("{} file", job.files.size());
  return launchJob(std::move(src), notes, std::move(job), req);
}

Job Jobs::createCopyJob(const JobRequest& reqIn, std::vector<std::string>& notes) {
  if (reqIn.pin) throw Error("gửi vào thư mục không chọn ô clip", 409);
  const JobRequest& req = reqIn;
  const std::string root = outsidePath(req.root);
  auto ex = expandCopy(req.paths, root);
  notes = std::move(ex.notes);
  if (ex.files.empty()) noFiles(notes, "không có file nào để gửi");

  Config c = s_.cfg.get();
  Job job;
  job.id = newId();
  job.created = nowMs();
  job.label = trimSpace(req.label);
  job.origin = s_.reach.self();
  job.guest = req.guest;
  job.approved = req.approved;
  job.copy = true;
  job.stamp = stampOf(job.created);
  job.folder = !root.empty() ? safeName(match::baseName(root)) : timeFolder(job.created, c.nodeName);
  std::vector<std::string> src;
  std::vector<std::string> paths;
  paths.reserve(ex.files.size());
  for (const auto& cf : ex.files) paths.push_back(cf.path);
  auto reads = readRecords(paths);
  for (size_t k = 0; k < ex.files.size(); ++k) {
    const auto& cf = ex.files[k];
    auto& f = reads[k].file;
    if (!f) {
      notes.push_back(std::move(reads[k].note));
      continue;
    }
    f->idx = static_cast<int64_t>(job.files.size());
    f->rel = cf.rel;
    job.files.push_back(std::move(*f));
    src.push_back(cf.path);
  }
  if (job.files.empty()) throw Error(fmt::format("không đọc được file: {}", joined(notes, "; ")), 409);
  if (job.label.empty()) {
    std::string cand;
    for (const auto& f : job.files) {
      std::string part = f.rel.substr(0, f.rel.find('/'));
      if (cand.empty())
        cand = part;
      else if (part != cand)
        cand = "-";
    }
    if (!cand.empty() && cand != "-")
      job.label = cand;
    else
      job.label = job.files.size() == 1 ? job.files[0].name : fmt::format("{} file", job.files.size());
    if (req.guest) job.label = "Khách · " + job.label;
  }
  // A request that does not say whether this node receives gets the launch's own
  // rule, which is the receiving side's selfTarget.
  return launchJob(std::move(src), notes, std::move(job), req);
}

Job Jobs::launchJob(std::vector<std::string> src, std::vector<std::string>& notes, Job job,
                    const JobRequest& req) {
  Config c = s_.cfg.get();
  const auto& excluded = job.copy ? c.copyExcluded : c.excluded.value_or(std::vector<std::string>{});
  bool self = req.self ? (*req.self && c.receive && (c.useResolume || job.copy))
                       : (job.copy ? c.receive && !contains(excluded, c.nodeId)
                                   : c.useResolume && c.receive && !c.selfOff);
  if (self) job.targets.push_back(NodeRef{.id = c.nodeId, .name = c.nodeName});

  std::vector<std::string> tooOld;
  for (const auto& p : s_.peers.views({})) {
    if (!p.online || !(p.recv || (job.copy && p.keep))) continue;
    if (req.targets ? !contains(*req.targets, p.id) : contains(excluded, p.id)) continue;
    if (job.copy && !versionAtLeast(p.ver, kCopyMinVersion)) {
      tooOld.push_back(fmt::format("{} (Cuebolt {} — cần {} trở lên)", p.name, p.ver.empty() ? "chưa rõ bản" : p.ver,
                                   kCopyMinVersion));
      continue;
    }
    job.targets.push_back(NodeRef{.id = p.id, .name = p.name, .port = p.port});
  }
  if (!tooOld.empty()) notes.push_back("không gửi tới bản cũ: " + joined(tooOld, ", "));
  if (job.targets.empty()) {
    if (!tooOld.empty())
      throw Error(fmt::format("máy nhận chạy bản Cuebolt cũ, chưa nhận được file vào thư mục: {}", joined(tooOld, ", ")),
                  409);
    throw Error("chưa có máy nào nhận (bật máy khác hoặc bật \"máy này nhận\")", 409);
  }

  s_.reach.plan(job, req.links);
  // A source chosen through a symbolic link is recorded as the file the link names,
  // read just now: the file is later opened only without following links, so a link
  // put in its place afterwards leads nowhere.
  for (auto& p : src)
    if (sys::linkInfo(p).isLink()) {
      std::error_code ec;
      auto real = fs::canonical(sys::pathFromUtf8(p), ec);
      if (!ec) p = sys::utf8FromPath(real);
    }
  JobRec rec;
  rec.job = job;
  rec.src = std::move(src);
  s_.store.add(std::move(rec));
  try {
    s_.store.save();
  } catch (const std::exception&) {
    // the save loop writes it later
  }
  for (const auto& t : job.targets) {
    if (t.id == c.nodeId) continue;
    for (size_t i = 0; i < job.files.size(); ++i)
      s_.store.placeholder(job.id, t.id, static_cast<int64_t>(i), phases::kQueued, "đang báo máy nhận");
  }
  s_.hub.job(job.id);

  int64_t total = 0;
  for (const auto& f : job.files) total += f.size;
  std::vector<std::string> names;
  for (const auto& t : job.targets) names.push_back(t.name);
  s_.log.infof("{} {} ({} file, {}) tới: {}", job.copy ? "chép vào thư mục" : "gửi", quote(job.label),
              job.files.size(), human(total), joined(names, ", "));

  s_.tasks.goGuarded("hash", [this, id = job.id] { hashJob(id); });
  for (const auto& t : job.targets) {
    if (t.id == c.nodeId) {
      for (size_t i = 0; i < job.files.size(); ++i) s_.receiver.startItem(job.id, static_cast<int64_t>(i));
    } else {
      s_.tasks.goGuarded("offer", [this, id = job.id, t] { offer(id, t); });
    }
  }
  return job;
}

}  // namespace cuebolt::node
