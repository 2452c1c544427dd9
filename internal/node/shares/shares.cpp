/*
 * Turns share paths as typed into folders of this computer, checks those folders without letting a
 * hung server block the caller, and works out how another machine names the same share. The public
 * checks resolve a path first, through onDisk or the stricter shareOnDisk, and then hand the
 * folder to probe, which runs the file-system calls in a detached thread. Callers meet in one
 * process-wide table of running probes, guarded by its own mutex, and an entry lives only as long
 * as its probe. detectRemoteDir follows the same pattern of a detached thread and a bounded wait,
 * around guessRemoteDir.
 */
#include "node/shares/shares.h"


#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/aio.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/unicode.h"
#include "netx/ip.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "sys/fileinfo.h"
#include "sys/mounts.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

std::string backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Either slash counts in either place, so //host/share and \\host\share both match, while a path
// with one leading slash is local.
bool isUNC(std::string_view p) {
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// Compares whole components after folding the slashes: "a\..\b" is caught, but a name such as
// "a..b" passes.
bool hasDotDotPart(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '\\', '/');
  for (const auto& part : split(s, '/'))
    if (part == "..") return true;
  return false;
}

std::string sysErr(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- probes ----

// One probe of one folder in flight; every caller of that folder waits on it.
struct Flight {
  Mutex mu;
  std::condition_variable cv;
  bool done CUEBOLT_GUARDED_BY(mu) = false;
  std::string err CUEBOLT_GUARDED_BY(mu);  // empty: the folder passed
};

// Part of the table key, so a stat and a write probe of one folder run side by side and neither
// takes the other's answer.
enum class Probe { Stat, Write };

struct Flights {
  Mutex mu;
  std::map<std::pair<Probe, std::string>, std::shared_ptr<Flight>> running CUEBOLT_GUARDED_BY(mu);
  std::function<void(const std::string&)> hook CUEBOLT_GUARDED_BY(mu);
};

// Never destroyed: a probe's thread is detached (a hung file-system call cannot be
// interrupted) and may end after the process's statics are gone.
Flights& flights() {
  static Flights* f = new Flights;
  return *f;
}

// The attributes of a folder; an error text when it is not one.
std::string statText(const std::string& dir) {
  sys::FileInfo st = sys::fileInfo(dir);
  if (!st.exists()) return sysErr(st.err);
  if (!st.isDir()) return "không phải thư mục";
  return {};
}

// Only a failed open returns early. Write and close errors are collected instead, so the removal
// is still tried and the probe file is not left behind; the texts are joined by newlines.
std::string writeProbe(const std::string& dir) {
  if (auto err = statText(dir); !err.empty()) return err;
  const std::string file = dir + (endsWith(dir, "/") || endsWith(dir, "\\") ? "" : "/") + ".cuebolt-check-" + randomHex(6);
  sys::NewFileResult wrote = sys::writeNewFile(file, "Cuebolt");
  if (wrote.open != 0) return sysErr(wrote.open);
  std::vector<std::string> errs;
  if (wrote.write != 0)
    errs.push_back(sysErr(wrote.write));
  else if (wrote.shortWrite)
    errs.push_back("ghi thiếu dữ liệu");
  // Close can be the first call to report a failed write on a network file system, so its error
  // fails the probe too.
  if (wrote.close != 0) errs.push_back(sysErr(wrote.close));
  if (int err = sys::removeFile(file); err != 0) errs.push_back(sysErr(err));
  return join(errs, "\n");
}

// Runs body on the folder in a task of its own (or joins the one already running)
// and waits at most limit for its answer, or until ctx ends.
void probe(Probe kind, const std::string& disk, Duration limit, std::string (*body)(const std::string&),
           const std::string& lateText, const Context& ctx) {
  auto& fl = flights();
  std::shared_ptr<Flight> f;
  bool start = false;
  std::function<void(const std::string&)> hook;
  {
    MutexLock lk(fl.mu);
    // Indexing inserts an empty slot when the key is new, so looking up and claiming the probe is
    // one step under the lock: exactly one caller finds it empty and starts the thread.
    auto& slot = fl.running[{kind, disk}];
    if (!slot) {
      slot = std::make_shared<Flight>();
      start = true;
    }
    f = slot;
    // Copied under the lock, so the probe thread can call it later without holding the table.
    hook = fl.hook;
  }
  if (start) {
    // Detached on purpose: a file-system call on a dead server can block for
    // minutes and nothing can interrupt it. The flight table keeps it to one
    // thread per folder, and the task only stores its answer and ends.
    std::thread([f, kind, disk, body, hook = std::move(hook)] {
      std::string err;
      // An exception leaving a thread would end the whole process, so every failure becomes text
      // for the waiters.
      try {
        if (hook) hook(disk);
        err = body(disk);
      } catch (const std::exception& e) {
        err = errorText(e);
      } catch (...) {
        err = "lỗi không rõ";
      }
      {
        // The entry goes before the answer is published, so a caller arriving afterwards starts a
        // fresh probe instead of reading an old result. This lock is released before the flight's
        // own is taken; the two are never nested.
        MutexLock lk(flights().mu);
        auto it = flights().running.find({kind, disk});
        if (it != flights().running.end() && it->second == f) flights().running.erase(it);
      }
      MutexLock lk(f->mu);
      f->done = true;
      f->err = std::move(err);
      f->cv.notify_all();
    }).detach();
  }
  UniqueLock lk(f->mu);
  // The limit counts from this caller's own arrival, even when it joined an older probe. After a
  // timeout the flight stays in the table, so later callers keep joining it until its thread ends.
  if (!ctx.waitOnUntil(lk.native(), f->cv, Clock::now() + limit, [&]() CUEBOLT_REQUIRES(f->mu) { return f->done; })) {
    if (ctx.done()) throw ctx.err();
    throw Error(lateText);
  }
  if (!f->err.empty()) throw Error(f->err);
}

// The cast drops fractions: a limit of 4500 ms is reported as 4 seconds.
std::string lateWrite(Duration limit) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return fmt::format("thư mục không trả lời sau {} giây (mạng / ổ chia sẻ bị ngắt?)", secs);
}
constexpr const char* kLateStat = "thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?)";

}  // namespace

std::vector<std::string> shareList(const RemoteRes& r) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Duplicates are found without regard to ASCII case, and the first spelling is kept. Adding the
  // configured paths first therefore preserves them as typed.
  auto add = [&](const std::string& p) {
    if (seen.insert(toLowerASCII(p)).second) out.push_back(p);
  };
  auto hostOf = [&](std::string_view h) {
    return std::any_of(r.hosts.begin(), r.hosts.end(), [&](const std::string& x) { return iequalsASCII(x, h); });
  };
  for (const auto& p : r.share) add(p);
  for (const auto& p : r.share) {
    std::string b = backslashes(p);
    if (!startsWith(b, "\\\\")) continue;
    auto sep = b.find('\\', 2);
    // Skips a path with nothing after the host, or with an empty host name.
    if (sep == std::string::npos || sep == 2) continue;
    std::string host = b.substr(2, sep - 2), rest = b.substr(sep);
    if (!hostOf(host)) continue;
    for (const auto& h : r.hosts) add("\\\\" + h + rest);
  }
  for (const auto& p : r.share) {
    auto hit = sys::mountOf(p);
    if (!hit || !hostOf(hit->mount.host)) continue;
    for (const auto& m : sys::mounts()) {
      if (m.point == hit->mount.point || !match::equalFold(m.share, hit->mount.share) || !hostOf(m.host)) continue;
      // Joining an empty rest would leave a trailing separator on the mount point, which would
      // then count as a different path.
      add(hit->rest.empty() ? m.point : sys::utf8FromPath(sys::pathFromUtf8(m.point) / sys::pathFromUtf8(hit->rest)));
    }
  }
  return out;
}

// Starts from "other" and returns it at each step that fails, so a lookup problem never throws
// away the host already found.
ShareKind shareKind(const std::string& path, const std::vector<netx::Iface>& ifaces, const Context& ctx) {
  ShareKind out{sys::shareHost(path), "other"};
  if (out.host.empty()) return out;
  auto ip = netx::IPAddr::parse(out.host);
  if (!ip) {
    boost::asio::io_context ioc;
    std::vector<boost::asio::ip::tcp::endpoint> eps;
    auto r = aio::resolve(ioc, ctx, out.host, 0, Clock::now() + kShareLookupLimit, eps);
    if (!r.ok() || eps.empty()) return out;
    // Takes the first IPv4 address, or the first address of any family when there is none.
    auto pick = std::find_if(eps.begin(), eps.end(), [](const auto& e) { return e.address().is_v4(); });
    if (pick == eps.end()) pick = eps.begin();
    ip = netx::IPAddr::parse(pick->address().to_string());
    if (!ip) return out;
  }
  if (auto local = netx::localFor(ifaces, *ip)) out.kind = local->kind;
  return out;
}

// The path is resolved on the caller's thread before the probe starts, so a bad or unmounted UNC
// path throws at once and never enters the table.
void writable(const std::string& dir, Duration limit, const Context& ctx) {
  probe(Probe::Write, onDisk(dir), limit, writeProbe, lateWrite(limit), ctx);
}

void statDir(const std::string& dir, Duration limit, const Context& ctx) {
  probe(Probe::Stat, onDisk(dir), limit, statText, kLateStat, ctx);
}

void shareWritable(const std::string& share, Duration limit, const Context& ctx) {
  probe(Probe::Write, shareOnDisk(share), limit, writeProbe, lateWrite(limit), ctx);
}

void shareStat(const std::string& share, Duration limit, const Context& ctx) {
  probe(Probe::Stat, shareOnDisk(share), limit, statText, kLateStat, ctx);
}

// The first message leaves the path out, since it may hold control characters or broken UTF-8; the
// second can quote it because both were ruled out.
void checkSharePath(const std::string& path) {
  // A share path comes from the operator, a peer's route or the video software; it
  // names a folder of the share only when it neither climbs nor hides a control.
  if (hasControl(path) || !validUTF8(path)) throw Error("đường dẫn thư mục chia sẻ không hợp lệ", 400);
  if (hasDotDotPart(path))
    throw Error(fmt::format("đường dẫn {} có \"..\": không thuộc thư mục chia sẻ nào", path), 400);
}

std::string onDisk(const std::string& path) {
  if (!isUNC(path)) return path;
  checkSharePath(path);
  return sys::localPath(path);
}

std::string shareOnDisk(const std::string& path) {
  checkSharePath(path);
  if (isUNC(path)) return sys::localPath(path);
  // A mount point stays behind as a bare local folder when its share is unmounted;
  // files written there would never reach the machine.
  if (!sys::mountOf(path))
    throw Error(sys::ErrShareNotMounted, fmt::format("thư mục chia sẻ {} chưa được gắn (mount) vào máy này", path));
  return path;
}

// The first share that contains the path wins. With "\\nas\media" opened at /mnt/media, the path
// /mnt/media/a/b.mov becomes "\\nas\media\a\b.mov".
std::string asTyped(const std::string& path, const std::vector<std::string>& shares) {
  const fs::path p = sys::pathFromUtf8(path).lexically_normal();
  for (const auto& share : shares) {
    std::string disk;
    try {
      disk = onDisk(share);
    } catch (const std::exception&) {
      continue;
    }
    // When the share opens under its own name, the path is already in the typed form.
    if (disk == share || disk.empty()) continue;
    const fs::path root = sys::pathFromUtf8(disk).lexically_normal();
    if (!isUnder(p, root)) continue;
    const fs::path rel = p.lexically_relative(root);
    std::string out = share;
    const bool windows = isUNC(share) && share.find('\\') != std::string::npos;
    for (const auto& part : rel) {
      const std::string s = sys::utf8FromPath(part);
      // The relative path is "." when the path is the share root itself, and nothing must be
      // appended then.
      if (s.empty() || s == ".") continue;
      if (!endsWith(out, "\\") && !endsWith(out, "/")) out += windows ? '\\' : '/';
      out += s;
    }
    return out;
  }
  return path;
}

std::string shareErr(const std::exception& e) {
  std::string text = errorText(e);
  const auto* err = dynamic_cast<const Error*>(&e);
  if (err && err->is(ErrDeadline)) return "hết thời gian chờ";
  if ((err && err->is(sys::ErrShareNotMounted)) || text.size() <= 80) return text;
  // A 200-byte text is cut at byte 120, then moved forward past UTF-8 continuation bytes so it
  // does not begin inside a character; the result may be a little under 80 bytes.
  size_t from = text.size() - 80;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

void shareReady(const Config& c, const Context& ctx) {
  if (!c.agentless) return;
  if (c.shareLocal.empty()) throw Error(fmt::format("chưa chọn thư mục chia sẻ của máy {}", c.nodeName));
  try {
    shareStat(c.shareLocal.front(), kShareProbeLimit, ctx);
  } catch (const std::exception& e) {
    // Throws the context's own error first, so a stop is not reported as a missing share.
    ctx.check();
    throw Error(fmt::format("không thấy thư mục chia sẻ {} ({})", c.shareLocal.front(), shareErr(e)))
        .withCause(std::current_exception());
  }
}

// Leading slashes vanish as well, so the result no longer tells a UNC path from a local one;
// joinRoot needs the original path for that. A ".." component is kept for the caller to judge.
std::vector<std::string> splitAnyPath(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> out;
  for (auto& part : split(s, '/'))
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  return out;
}

std::string joinRoot(const std::string& like, const std::vector<std::string>& parts) {
  if (isUNC(like)) return "\\\\" + join(parts, "\\");
  // A lone drive gets its backslash, "D:\", because "D:" by itself means the current folder on
  // that drive.
  if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':')
    return parts.size() == 1 ? parts[0] + "\\" : join(parts, "\\");
  return "/" + join(parts, "/");
}

// Looks below the local root for each clip by its longest tail first. For "D:\Shows\loops\a.mov",
// if Shows/loops/a.mov is missing but loops/a.mov exists, the vote goes to "D:\Shows". Each clip
// votes at most once.
std::string guessRemoteDir(const std::vector<std::string>& clipPaths, const std::string& localRoot) {
  std::string root;
  try {
    root = onDisk(localRoot);
  } catch (const std::exception&) {
    return {};
  }
  struct Vote {
    int n = 0;
    bool deep = false;
  };
  std::map<std::string, Vote> votes;
  for (const auto& clip : clipPaths) {
    auto parts = splitAnyPath(clip);
    // A clip path that climbs or hides a control names no file of the share.
    if (parts.size() < 2 || hasControl(clip) ||
        std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".."; }))
      continue;
    for (size_t i = 1; i < parts.size(); ++i) {
      fs::path tail = sys::pathFromUtf8(root);
      for (size_t k = i; k < parts.size(); ++k) tail /= sys::pathFromUtf8(parts[k]);
      sys::FileInfo st = sys::fileInfo(sys::utf8FromPath(tail));
      if (!st.exists() || st.isDir()) continue;
      auto& v = votes[joinRoot(clip, {parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i)})];
      ++v.n;
      // Deep means a folder name matched along with the file name, which is stronger evidence than
      // a file name alone.
      if (parts.size() - i >= 2) v.deep = true;
      break;
    }
  }
  const std::pair<const std::string, Vote>* best = nullptr;
  for (const auto& e : votes) {
    // On equal votes the longer root wins; if the lengths match too, the first in map order stays.
    if (!best || e.second.n > best->second.n ||
        (e.second.n == best->second.n && e.first.size() > best->first.size()))
      best = &e;
  }
  // One match on a bare file name may be chance, so a root needs two votes or one deep match.
  if (!best || !(best->second.n >= 2 || best->second.deep)) return {};
  return best->first;
}

std::string detectRemoteDir(const Context& ctx, const RemoteDirSearch& s) {
  const Config c = s.config();
  if (!c.agentless || !c.shareRemote.empty() || c.shareLocal.empty()) return c.shareRemote;
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (auto& p : s.clipPaths()) {
    // A repeated clip path would vote twice and could pass the two-vote rule by itself.
    if (p.empty() || !seen.insert(p).second) continue;
    paths.push_back(std::move(p));
    if (paths.size() == 400) break;
  }
  // The guess reads the share, which may hang: it answers into a box of one that
  // nobody waits on once the limit has passed.
  struct Answer {
    Mutex mu;
    std::condition_variable cv;
    std::optional<std::string> root CUEBOLT_GUARDED_BY(mu);
  };
  auto answer = std::make_shared<Answer>();
  // The thread owns its paths and shares the box, so it can finish after this function has
  // returned without touching the caller's data.
  std::thread([answer, paths = std::move(paths), local = c.shareLocal.front()] {
    std::string root;
    try {
      root = guessRemoteDir(paths, local);
    } catch (...) {
    }
    MutexLock lk(answer->mu);
    answer->root = std::move(root);
    answer->cv.notify_all();
  }).detach();
  std::string root;
  {
    UniqueLock lk(answer->mu);
    ctx.waitOnUntil(lk.native(), answer->cv, Clock::now() + s.limit,
                    [&]() CUEBOLT_REQUIRES(answer->mu) { return answer->root.has_value(); });
    // The wait's result is not used; the state is checked again here, and an ended context
    // discards even an answer that arrived.
    if (!answer->root || ctx.done()) return {};
    root = *answer->root;
  }
  if (root.empty()) return {};
  // Saving comes first: if it fails, nothing is logged, reconfigured or announced.
  try {
    s.store(root);
  } catch (const std::exception&) {
    return {};
  }
  s.info(fmt::format("đã tìm ra thư mục chia sẻ trên máy này: {} (mở ở máy chính: {})", root, c.shareLocal.front()));
  s.reconfigure();
  if (s.found) s.found(root);
  return root;
}

// Reaches only probes started later; one already running keeps the hook it copied.
void setShareProbeHook(std::function<void(const std::string&)> hook) {
  MutexLock lk(flights().mu);
  flights().hook = std::move(hook);
}

}  // namespace cuebolt::node
