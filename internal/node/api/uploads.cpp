#include "node/api/uploads.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/jobs/boxes.h"
#include "node/jobs/expand.h"
#include "node/jobs/jobs.h"
#include "node/receive/naming.h"
#include "node/state/jobstate.h"
#include "sys/fileinfo.h"
#include "sys/host.h"
#include "sys/wide.h"
#include "transfer/download.h"
#include "transfer/fileio.h"
#include "transfer/limiter.h"
#include "transfer/sha256.h"

namespace cuebolt::node {

namespace {

// A relative folder keeps at most this many levels below its batch folder.
constexpr size_t kMaxRelDepth = 10;
// Room left on the drive beyond the file itself.
constexpr uint64_t kSpareBytes = 512ull << 20;

// One lock for the whole process (embedded nodes included): it covers the choice
// of a new target name and the creation of its partial file, or the check and
// re-hash of a resumed one. The body itself is received outside it.
Mutex& uploadMu() {
  static Mutex mu;
  return mu;
}

// What each upload said of itself when it began, by partial file, while the file is
// partial: the total size its first request declared (-1 when it sent none) and the
// upload id the page gave it (empty when none). A resume continues only an upload
// known here: one of another id, or of another total, belongs to another upload of
// the same name; a partial file no record names (left from before a restart) is
// never continued, as nothing tells whose bytes it holds. A file that ends at
// another size is never complete. Guarded by uploadMu; bounded, as a crowd of
// abandoned uploads must not grow it for ever.
struct Declared {
  int64_t total = -1;
  std::string id;
};
std::map<std::string, Declared>& declaredUploads() {
  static std::map<std::string, Declared> known;
  return known;
}
constexpr size_t kMaxDeclared = 4096;
// An upload id: what a page makes of random bytes, short and plain.
constexpr size_t kMaxUploadId = 64;
bool uploadIdOK(const std::string& id) {
  return id.size() <= kMaxUploadId && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_';
         });
}

// The partial file a resume continues: the one its upload id began, else the
// un-numbered name; nullopt when no known upload of that folder matches.
std::optional<fs::path> resumedPartialLocked(const UploadPlace& place, const std::string& id)
    CUEBOLT_REQUIRES(uploadMu()) {
  const auto& known = declaredUploads();
  if (!id.empty()) {
    for (const auto& [path, d] : known)
      if (d.id == id && sys::pathFromUtf8(path).parent_path() == place.folder) return sys::pathFromUtf8(path);
    return std::nullopt;
  }
  const fs::path partial = transfer::partialPath(place.folder / sys::pathFromUtf8(place.name));
  auto it = known.find(sys::utf8FromPath(partial));
  if (it == known.end() || !it->second.id.empty()) return std::nullopt;
  return partial;
}

// While a body of unknown length arrives, the drive is looked at again every this
// many bytes.
constexpr int64_t kSpaceCheckEvery = 4ll << 20;
// How long a resume waits for the broken connection it replaces to let go of the
// file: about as long as a loaded machine takes to see a closed connection.
constexpr std::chrono::milliseconds kResumeWait{10000};

// Any entry counts as taken, a dangling link included.
bool taken(const fs::path& p) { return sys::linkInfo(sys::utf8FromPath(p)).exists(); }

struct BodyReader final : transfer::Reader {
  explicit BodyReader(http::Request& r) : r(r) {}
  http::Request& r;
  size_t read(char* p, size_t n) override { return r.read(p, n); }
};

}  // namespace

UploadQuery uploadQuery(const http::Request& r) {
  UploadQuery q;
  q.name = r.query("name");
  q.batch = r.query("batch");
  q.copy = r.query("copy") == "1";
  q.rel = r.query("rel");
  q.dir = r.query("dir");
  q.id = r.query("up");
  return q;
}

UploadPlace uploadDir(const fs::path& staging, const std::string& prefix, const UploadQuery& q) {
  UploadPlace p;
  for (const auto* text : {&q.name, &q.batch, &q.rel, &q.dir})
    if (hasControl(*text)) {
      p.err = kControlInPath;
      return p;
    }
  if (!uploadIdOK(q.id)) {
    p.err = "sai định dạng";
    return p;
  }
  std::string base = match::baseName(q.name);
  if (q.name.empty() || base.empty() || q.batch.empty()) {
    p.err = "thiếu tên file";
    return p;
  }
  p.name = fitName(safeName(base));
  if (q.copy && junkName(p.name)) {
    p.err = "bỏ qua file hệ thống: " + p.name;
    return p;
  }
  if (!q.copy && !match::isMedia(p.name)) {
    p.err = "không phải file media: " + p.name;
    return p;
  }
  p.base = staging / sys::pathFromUtf8(fitName(prefix + safeName(q.batch)));
  p.folder = p.base;
  if (q.copy) {
    std::string rel = q.rel;
    for (auto& ch : rel)
      if (ch == '\\') ch = '/';
    size_t depth = 0;
    for (const auto& raw : split(rel, '/')) {
      std::string part = trimSpace(raw);
      if (part.empty() || part == "." || part == "..") continue;
      if (depth++ == kMaxRelDepth) break;
      p.folder /= sys::pathFromUtf8(fitName(safeName(part)));
    }
  } else if (!q.dir.empty()) {
    // A file dropped from a song folder keeps its song number on every machine.
    std::string folder = fitName(safeName(match::baseName(q.dir)));
    if (folder != "file" && !match::folderSong(folder + "/x").empty()) p.folder /= sys::pathFromUtf8(folder);
  }
  return p;
}

std::string uploadPrefix(const http::Request& r) {
  if (isGuest(r)) return kGuestUploadPrefix;
  return r.query("copy") == "1" ? kCopyUploadPrefix : kDropUploadPrefix;
}

std::string slotPrefix(const http::Request& r) { return isGuest(r) ? kGuestSlotPrefix : kSlotPrefix; }

std::string numberedName(const std::string& name, int k) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return stem + " (" + std::to_string(k) + ")" + ext;
}

namespace {

// Gives the finished upload its name: the one chosen when it began or, when someone
// made a file there meanwhile, the next free number; that file is never replaced.
fs::path landUpload(const UploadPlace& place, const fs::path& target) {
  if (transfer::finish(target)) return target;
  for (int k = 2; k <= 999; ++k) {
    const fs::path next = place.folder / sys::pathFromUtf8(numberedName(place.name, k));
    NameHold hold;
    {
      MutexLock lock(uploadMu());
      if (taken(next) || taken(transfer::partialPath(next))) continue;
      auto h = landingNames().tryReserve(next);
      if (!h) continue;
      hold = std::move(*h);
    }
    if (transfer::finish(target, next)) return next;
  }
  throw Error("quá nhiều file trùng tên");
}

}  // namespace

SavedUpload saveUpload(Api& n, http::ResponseWriter& w, http::Request& r, const std::string& prefix) {
  const Config c = n.cfg.get();
  const fs::path staging = stagingDir(sys::pathFromUtf8(c.mediaRoot));
  const UploadQuery query = uploadQuery(r);
  UploadPlace place = uploadDir(staging, prefix, query);
  if (!place.err.empty()) {
    writeErr(w, 400, place.err);
    return {};
  }
  try {
    if (auto fail = makeDirs(place.folder, 0755)) transfer::throwSys(fail->call, fail->path, fail->err);
  } catch (const Error& e) {
    writeErr(w, 500, "không tạo được thư mục: " + e.text());
    return {};
  }
  // A link already in the staging folder (a batch folder or one inside it) would
  // take the upload somewhere else: refused, nothing is written.
  if (!linkFreeBelow(staging, place.folder)) {
    writeErr(w, 400, "thư mục tải lên không hợp lệ (liên kết tượng trưng)");
    return {};
  }
  sys::hideDir(sys::utf8FromPath(staging));
  if (r.contentLength > 0) {
    // 0 means the figure is not known yet: no test then.
    uint64_t free = n.node.freeSpace(c.mediaRoot);
    if (free > 0 && free < static_cast<uint64_t>(r.contentLength) + kSpareBytes) {
      writeErr(w, 507, "ổ đĩa không đủ chỗ");
      return {};
    }
  }

  const int64_t offset = parseInt(r.query("offset")).value_or(0);
  transfer::Sha256 hash;
  fs::path target = place.folder / sys::pathFromUtf8(place.name);
  transfer::File file;
  // The target is held for as long as this request writes its partial file: no
  // other upload (nor a resume of this one from another connection) writes there.
  NameHold hold;
  int64_t total = -1;  // what the upload declared in all, when it did
  if (offset >= 1) {
    // A page resumes as soon as its connection breaks, which can be before this node
    // has seen the break on its side: the broken connection still holds the file.
    // Refused at once, the page would start over under a new name and leave the part
    // behind; the broken connection lets go as soon as its read fails.
    fs::path pending;
    {
      MutexLock lock(uploadMu());
      if (auto partial = resumedPartialLocked(place, query.id)) pending = partial->parent_path() / partial->stem();
    }
    if (!pending.empty()) landingNames().waitFree(pending, kResumeWait);
  }
  {
    MutexLock lock(uploadMu());
    auto& known = declaredUploads();
    if (offset < 1) {
      for (int k = 2;; ++k) {
        if (!taken(target) && !taken(transfer::partialPath(target)))
          if (auto h = landingNames().tryReserve(target)) {
            hold = std::move(*h);
            break;
          }
        target = place.folder / sys::pathFromUtf8(numberedName(place.name, k));
      }
      try {
        file = transfer::File(transfer::partialPath(target),
                              transfer::kOpenReadWrite | transfer::kOpenCreate | transfer::kOpenTruncate |
                                  transfer::kOpenNoFollow,
                              0666);
      } catch (const Error& e) {
        writeErr(w, 500, "không ghi được file: " + e.text());
        return {};
      }
      const std::string key = sys::utf8FromPath(transfer::partialPath(target));
      if (known.size() >= kMaxDeclared) known.erase(known.begin());
      total = r.contentLength > 0 ? r.contentLength : -1;
      known[key] = Declared{total, query.id};
    } else {
      auto partial = resumedPartialLocked(place, query.id);
      if (!partial) {
        writeErr(w, 409, "phần đã nhận không khớp — gửi lại từ đầu");
        return {};
      }
      target = partial->parent_path() / partial->stem();  // the name without ".cbtpart"
      auto h = landingNames().tryReserve(target);
      if (!h) {
        writeErr(w, 409, "file này đang được tải lên ở kết nối khác — gửi lại từ đầu");
        return {};
      }
      hold = std::move(*h);
      const std::string key = sys::utf8FromPath(*partial);
      total = known[key].total;
      // Not a link, a regular file, at least as long as the offset, and part of an
      // upload of this length.
      sys::FileInfo st = sys::linkInfo(key);
      if (!st.isFile() || st.size < offset ||
          (total >= 0 && r.contentLength > 0 && offset + r.contentLength != total)) {
        writeErr(w, 409, "phần đã nhận không khớp — gửi lại từ đầu");
        return {};
      }
      try {
        file = transfer::File(sys::pathFromUtf8(key), transfer::kOpenReadWrite | transfer::kOpenNoFollow);
        file.truncate(offset);
        std::vector<char> buf(1 << 20);
        for (int64_t at = 0; at < offset;) {
          size_t k = file.readAt(buf.data(), std::min<int64_t>(buf.size(), offset - at), at);
          if (k == 0) throw Error("read " + file.path() + ": unexpected EOF");
          hash.update(buf.data(), k);
          at += static_cast<int64_t>(k);
        }
        file.seek(offset);
      } catch (const Error& e) {
        file = transfer::File();
        writeErr(w, 500, "không ghi được file: " + e.text());
        return {};
      }
    }
  }

  // A body of unknown length is held to the same reserve as it grows: the drive
  // is looked at before it starts and again every few MiB.
  const bool unsized = r.contentLength < 0;
  auto roomLeft = [&] {
    try {
      return sys::diskFree(sys::utf8FromPath(place.folder)) >= kSpareBytes;
    } catch (const std::exception&) {
      return true;  // no figure: no test, as for a declared length
    }
  };
  bool full = unsized && !roomLeft();
  std::exception_ptr err;
  try {
    BodyReader body(r);
    transfer::LimitedReader paced(r.ctx, &body, &n.limiter);
    std::vector<char> buf(1 << 20);
    int64_t sinceCheck = 0;
    while (!full) {
      size_t k = paced.read(buf.data(), buf.size());
      if (k == 0) break;
      file.write(buf.data(), k);
      hash.update(buf.data(), k);
      sinceCheck += static_cast<int64_t>(k);
      if (unsized && sinceCheck >= kSpaceCheckEvery) {
        sinceCheck = 0;
        full = !roomLeft();
      }
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (full) {
    // Nothing of it is kept: a resume would only fill the drive again.
    file = transfer::File();
    sys::removeFile(sys::utf8FromPath(transfer::partialPath(target)));
    {
      MutexLock lock(uploadMu());
      declaredUploads().erase(sys::utf8FromPath(transfer::partialPath(target)));
    }
    writeErr(w, 507, "ổ đĩa không đủ chỗ");
    return {};
  }
  try {
    file.sync();
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  // The size of the very file written: what this request declared, and what the
  // whole upload declared when it began.
  transfer::FileInfo st;
  bool sized = false;
  if (!err) {
    try {
      st = file.info();
      sized = true;
    } catch (const Error&) {
    }
  }
  try {
    file.close();
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  if (!err && ((!sized && (r.contentLength > 0 || total >= 0)) ||
               (sized && r.contentLength > 0 && st.size != offset + r.contentLength) ||
               (sized && total >= 0 && st.size != total)))
    err = std::make_exception_ptr(Error("thiếu dữ liệu"));
  if (err) {
    // The partial file keeps what arrived, for a resume.
    writeErr(w, 500, "tải lên lỗi: " + errorText(err));
    return {};
  }
  fs::path landed;
  try {
    landed = landUpload(place, target);
  } catch (const std::exception& e) {
    writeErr(w, 500, errorText(e));
    return {};
  }
  {
    MutexLock lock(uploadMu());
    declaredUploads().erase(sys::utf8FromPath(transfer::partialPath(target)));
  }
  n.state.noteHash(landed, hash.hex());
  return {sys::utf8FromPath(landed), sys::utf8FromPath(place.base), true};
}

void uUpload(Api& n, ResponseWriter& w, Request& r) {
  const bool copy = r.query("copy") == "1";
  if (auto locked = boxLocked(n.cfg.get(), copy); !locked.empty()) return writeErr(w, 423, locked);
  SavedUpload saved = saveUpload(n, w, r, uploadPrefix(r));
  if (!saved.ok) return;
  Json reply{{"path", saved.path}};
  if (copy) reply["root"] = saved.root;
  writeJSON(w, 200, reply);
}

void uUploadPart(Api& n, ResponseWriter& w, Request& r) {
  const Config c = n.cfg.get();
  const UploadQuery q = uploadQuery(r);
  const bool slot = r.query("kind") == "slot";
  if (!slot)
    if (auto locked = boxLocked(c, q.copy); !locked.empty()) return writeErr(w, 423, locked);
  UploadPlace place = uploadDir(stagingDir(sys::pathFromUtf8(c.mediaRoot)), slot ? slotPrefix(r) : uploadPrefix(r), q);
  if (!place.err.empty()) return writeErr(w, 400, place.err);
  // An upload with an id has its own part or none; one without is told of the
  // un-numbered part (a resume of it is still refused unless it is its own).
  std::optional<fs::path> partial = transfer::partialPath(place.folder / sys::pathFromUtf8(place.name));
  if (!q.id.empty()) {
    MutexLock lock(uploadMu());
    partial = resumedPartialLocked(place, q.id);
  }
  int64_t have = 0;
  if (partial) {
    sys::FileInfo st = sys::linkInfo(sys::utf8FromPath(*partial));
    if (st.isFile()) have = st.size;
  }
  writeJSON(w, 200, Json{{"have", have}});
}

}  // namespace cuebolt::node
