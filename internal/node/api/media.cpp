// Thumbnails and media files for the pages: of this node, or of another node
// through a pass-through that streams the peer's reply.
#include "node/api/media.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <utility>

#include "base/files.h"
#include "base/rawbody.h"
#include "base/text.h"
#include "match/names.h"
#include "node/api/api.h"
#include "node/api/handlers.h"
#include "node/api/servefile.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/reply.h"
#include "node/state/store.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"
#include "node/placement/resmgr.h"
#include "node/shares/shares.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"
#include "transfer/httpget.h"

namespace cuebolt::node {
namespace {

constexpr const char* kNoPicture = "không có ảnh";
constexpr const char* kNotServable = "không xem được file này";
constexpr const char* kFileGone = "file không còn trên máy";
constexpr const char* kNoWay = "không kết nối được máy đó";
// Page tokens are short; a longer one would only make cache keys large.
constexpr size_t kThumbTokenMax = 256;

std::atomic<Duration::rep> silenceTicks{std::chrono::duration_cast<Duration>(30s).count()};

std::string mediaLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool mediaSelf(Api& n, const std::string& id) { return id.empty() || id == n.cfg.get().nodeId; }

// A query value with every byte but the unreserved ones and "/" percent-encoded:
// whatever the page sent stays one value of the peer's query.
std::string queryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// A cell number of the query: decimal; malformed or out of range gives 0.
int thumbCellNumber(const Request& r, std::string_view key) {
  auto v = parseInt(r.query(key));
  if (!v || *v < INT_MIN || *v > INT_MAX) return 0;
  return static_cast<int>(*v);
}

// The path with every link resolved; nullopt when it leads nowhere.
std::optional<std::string> resolved(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(sys::pathFromUtf8(path), ec);
  if (ec) return std::nullopt;
  return sys::utf8FromPath(real);
}

// Whether real (links resolved) lies under root once root's own links are resolved
// too: a link inside a served folder must not lead out of it.
bool reallyUnder(const std::string& real, const std::string& root) {
  auto r = resolved(root);
  return r && isUnder(sys::pathFromUtf8(real), sys::pathFromUtf8(*r));
}

bool plainLength(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Streams another node's reply to one of its media routes through to the page.
void proxyPeer(Api& n, ResponseWriter& w, Request& r, const std::string& node, const std::string& pathQuery) {
  w.header().set("X-Content-Type-Options", "nosniff");
  auto ways = n.peers.targets(node);
  if (ways.empty()) return writeErr(w, 502, kNoWay);
  const Target& way = ways.front();  // the best way only

  transfer::Header head;
  for (const char* name : {"Range", "If-Range", "If-Modified-Since"})
    if (r.headers.has(name)) head[name] = {r.headers.get(name)};
  const Config c = n.cfg.get();
  head["X-Cbt-Group"] = {c.group};
  head["X-Cbt-From"] = {c.nodeId};

  const Duration silence = proxySilence();
  transfer::HttpOptions opt;
  opt.localIP = way.local;
  opt.headerTimeout = silence;
  opt.readIdle = silence;
  std::unique_ptr<transfer::HttpGet> peer;
  try {
    peer = std::make_unique<transfer::HttpGet>(r.ctx, way.base + pathQuery, head, opt);
  } catch (const std::exception& e) {
    return writeErr(w, 502, shortErr(e));
  }
  const int status = peer->status();
  if (status < 200 || status > 599) return writeErr(w, 502, "máy đó trả lời sai");

  auto& h = w.header();
  const std::string type = peer->header("Content-Type");
  if (!type.empty() || status != 304) h.set("Content-Type", passableType(type));
  const std::string length = peer->header("Content-Length");
  int64_t announced = -1;
  if (plainLength(length)) {
    announced = parseInt(length).value_or(-1);
    h.set("Content-Length", length);
  }
  for (const char* name : {"Content-Range", "Accept-Ranges", "Cache-Control", "Last-Modified"})
    if (auto v = peer->header(name); !v.empty()) h.set(name, v);
  w.writeHeader(status);
  if (r.method == "HEAD") return;

  // From here on a failure can only break the reply off.
  try {
    int64_t sent = 0;
    // A reply of known length goes from the peer's connection to the page's within
    // the kernel; the wait for the page to take bytes is bounded as for a write.
    if (const int out = announced >= 0 ? http::rawBody(w) : -1; out >= 0) {
      while (sent < announced) {
        size_t got = peer->sendTo(out, static_cast<size_t>(announced - sent), Clock::now() + silence);
        if (got == 0) break;
        sent += static_cast<int64_t>(got);
      }
      if (sent != announced) throw http::AbortHandler{};
      return;
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      size_t got = peer->read(buf.data(), buf.size());
      if (got == 0) break;
      w.setWriteDeadline(Clock::now() + silence);
      w.write(std::string_view(buf.data(), got));
      sent += static_cast<int64_t>(got);
    }
    // A peer that stopped short of its announced length: the page must not take
    // the bytes for the whole file.
    if (announced >= 0 && sent != announced) throw http::AbortHandler{};
  } catch (const Error&) {
    throw http::AbortHandler{};
  }
}

}  // namespace

Duration proxySilence() { return Duration(silenceTicks.load()); }
void setProxySilence(Duration d) { silenceTicks.store(d.count()); }

std::string mediaType(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  static const std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/mp4"},
      {".webm", "video/webm"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  }};
  const std::string ext = mediaLower(name.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::string passableType(std::string_view peerType) {
  std::string essence = mediaLower(trimSpace(peerType.substr(0, peerType.find(';'))));
  auto slash = essence.find('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < essence.size() &&
      essence.find_first_of(" \t\"(),:<=>?@[\\]{}", 0) == std::string::npos) {
    const std::string top = essence.substr(0, slash);
    if ((top == "image" && essence != "image/svg+xml") || top == "video" || top == "audio" ||
        essence == "application/octet-stream" || essence == "application/json")
      return essence;
  }
  return "application/octet-stream";
}

std::optional<std::string> servable(Api& n, const std::string& shownPath) {
  if (shownPath.empty() || hasControl(shownPath) || !match::isMedia(shownPath)) return std::nullopt;
  // An agentless machine's items show files by their share's network path; the file
  // is read through the mount of that share.
  std::string path = shownPath;
  if ((shownPath.starts_with("\\\\") || shownPath.starts_with("//")) && n.cfg.get().agentless) {
    try {
      path = shareOnDisk(shownPath);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const fs::path given = sys::pathFromUtf8(path);
  if (!given.is_absolute()) return std::nullopt;
  const fs::path cleanPath = given.lexically_normal();
  const std::string clean = sys::utf8FromPath(cleanPath);
  // What is served is the file the name leads to, and that file is judged too: a
  // media name that is a link to the configuration (or any other file) is not
  // media. A name that leads nowhere is answered as a file gone.
  const auto realOr = resolved(clean);
  if (realOr && !match::isMedia(*realOr)) return std::nullopt;
  const std::string real = realOr.value_or(clean);
  const Config c = n.cfg.get();
  if (c.agentless) {
    // Only the shared folders of the machine it stands in for are reachable, through
    // their mounts here.
    bool shared = std::any_of(c.shareLocal.begin(), c.shareLocal.end(), [&](const std::string& root) {
      if (root.empty()) return false;
      try {
        const std::string mount = onDisk(root);
        return isUnder(cleanPath, sys::pathFromUtf8(mount).lexically_normal()) &&
               (!realOr || reallyUnder(real, mount));
      } catch (const std::exception&) {
        return false;  // not mounted here
      }
    });
    if (!shared) return std::nullopt;
  }
  if (!c.mediaRoot.empty() && isUnder(cleanPath, sys::pathFromUtf8(c.mediaRoot).lexically_normal()))
    return !realOr || reallyUnder(real, c.mediaRoot) ? std::optional<std::string>(real) : std::nullopt;

  const std::string key = match::pathKey(clean);
  auto same = [&](const std::string& p) { return !p.empty() && match::pathKey(p) == key; };
  for (const auto& s : n.res.slots())
    if (same(s.path)) return real;

  // Only what this node recorded itself counts: item states under other ids are
  // what peers posted, and a peer must not widen what this node serves.
  bool recorded = false;
  n.store.each([&](const JobRec& rec) {
    if (recorded) return;
    recorded = std::any_of(rec.src.begin(), rec.src.end(), same);
    for (const auto& work : rec.work) {
      if (recorded || !work) continue;
      recorded = same(work->localPath) || std::any_of(work->applied.begin(), work->applied.end(), [&](auto& a) {
                   return same(a.oldPath) || same(a.newPath);
                 });
    }
    auto own = rec.states.find(c.nodeId);
    if (recorded || c.nodeId.empty() || own == rec.states.end()) return;
    for (const auto& item : own->second) {
      if (recorded) break;
      recorded = same(item.newPath) ||
                 std::any_of(item.old.begin(), item.old.end(), [&](auto& o) { return same(o.path); });
    }
  });
  if (recorded) return real;
  return std::nullopt;
}

void hThumb(Api& n, ResponseWriter& w, Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  const int layer = thumbCellNumber(r, "layer"), clip = thumbCellNumber(r, "clip");
  const std::string v = r.query("v");
  if (layer < 1 || clip < 1 || v.size() > kThumbTokenMax) return writeErr(w, 404, kNoPicture);
  ResMgr::Picture pic;
  try {
    pic = n.res.thumb(r.ctx, layer, clip, v);
  } catch (const Error&) {
    if (r.ctx.done()) throw;
    return writeErr(w, 404, kNoPicture);
  }
  w.header().set("Content-Type", pic.type);
  w.header().set("Cache-Control", "private, max-age=600");
  w.writeHeader(200);
  w.write(pic.data);
}

void uThumb(Api& n, ResponseWriter& w, Request& r) {
  const std::string node = r.query("node");
  if (mediaSelf(n, node)) return hThumb(n, w, r);
  proxyPeer(n, w, r, node,
            "/api/v1/thumb?layer=" + queryValue(r.query("layer")) + "&clip=" + queryValue(r.query("clip")) +
                "&v=" + queryValue(r.query("v")));
}

void hMedia(Api& n, ResponseWriter& w, Request& r) {
  w.header().set("X-Content-Type-Options", "nosniff");
  auto clean = servable(n, r.query("path"));
  if (!clean) return writeErr(w, 403, kNotServable);
  // Non-blocking: a FIFO under a media name must not hold the handler.
  // The path has its links resolved: one that became a link since is not followed.
  auto file = sys::openRegular(*clean, true);
  if (!file) return writeErr(w, 404, kFileGone);
  w.header().set("Cache-Control", "private, max-age=60");
  const bool paced = n.cfg.get().speedLimitMBps > 0;
  serveFile(w, r, file->fd.get(), file->mtimeSec, file->size, mediaType(*clean), paced ? &n.limiter : nullptr);
}

void uMedia(Api& n, ResponseWriter& w, Request& r) {
  const std::string node = r.query("node");
  if (mediaSelf(n, node)) return hMedia(n, w, r);
  proxyPeer(n, w, r, node, "/api/v1/media?path=" + queryValue(r.query("path")));
}

}  // namespace cuebolt::node
