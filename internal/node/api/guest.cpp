/*
 * Decides whether a guest's job request may run and rewrites it into the form a guest is allowed.
 * guestJob takes one copy of the configuration and of the peer views, wraps them in a GuestWorld
 * and hands both to guestRules. The rules check the paths first, then sort the wanted machines
 * into usable and locked ones, and touch the request only once at least one machine is left.
 * targetLocked answers the lock question alone, from the node's present state.
 */
#include "node/api/guest.h"

#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/status.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/records.h"
#include "node/hub/hub.h"
#include "node/peers/peers.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

constexpr const char* kOnlyUploads = "chỉ gửi được file vừa tải lên";

// Starts with one empty piece, so the result has at least one element even for empty text. A
// backslash separates on every platform, whatever fs::path makes of it.
std::vector<std::string> splitBoth(const std::string& s) {
  std::vector<std::string> out(1);
  for (char ch : s) {
    if (ch == '/' || ch == '\\')
      out.emplace_back();
    else
      out.back() += ch;
  }
  return out;
}

// A regular file, not followed through a link: a guest may not send a link that
// points out of its batch folder, nor a device or a pipe.
bool regularFile(const std::string& path) {
  return sys::linkInfo(path).isFile();
}

}  // namespace

// For root "/m" and "/m/.Cuebolt-staging/Khách gửi 1/a.mov" there are three parts and i is 1: the
// file form holds as 2 < 3, the folder form fails as 2 is not 3.
bool guestBatch(const fs::path& root, const fs::path& path, bool folder) {
  fs::path r = root.lexically_normal(), p = path.lexically_normal();
  if (root.empty() || path.empty() || r.is_absolute() != p.is_absolute()) return false;
  // Taken as UTF-8 bytes because the batch prefix is compared byte by byte.
  const std::u8string generic = p.lexically_relative(r).generic_u8string();
  std::string rel(generic.begin(), generic.end());
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();  // "dir/" cleans to "dir/"
  // A leading ".." means the path leaves root; a name that merely begins with two dots is refused
  // too.
  if (rel.empty() || rel == "." || startsWith(rel, "..")) return false;
  auto parts = splitBoth(rel);
  size_t i = 0;
  // The staging folder is skipped only when something follows it, so parts[i] exists.
  if (parts.size() > 1 && parts[0] == ".Cuebolt-staging") i = 1;
  if (!startsWith(parts[i], kGuestBatchPrefix)) return false;
  return folder ? i + 1 == parts.size() : i + 1 < parts.size();
}

std::string guestRules(const Config& c, const GuestWorld& world, JobRequest& req) {
  if (req.pin) return "chọn ô clip rồi bấm Thay file";
  // The rules look at the cleaned paths the job will open, never at the text sent.
  const std::string root = outsidePath(req.root);
  std::vector<std::string> paths;
  for (const auto& p : req.paths) paths.push_back(outsidePath(p));
  const fs::path media = sys::pathFromUtf8(c.mediaRoot), rootPath = sys::pathFromUtf8(root);
  // A root is accepted only for a copy job and must itself be a batch folder, not something inside
  // one.
  if (!root.empty() && !(req.copy && guestBatch(media, rootPath, true) && linkFreeBelow(media, rootPath)))
    return kOnlyUploads;
  for (const auto& p : paths) {
    const fs::path file = sys::pathFromUtf8(p);
    // guestBatch judges names alone, so the file type and the links on the way are checked
    // separately.
    if (p.empty() || !regularFile(p) || !guestBatch(media, file, false) || !linkFreeBelow(media, file))
      return kOnlyUploads;
  }

  // This node takes a copy whenever it receives files, but a replacement only if it also uses
  // Resolume.
  const bool selfAllowed = c.receive && (c.useResolume || req.copy);
  bool self = false, selfRefused = false;
  std::vector<std::string> cands;
  if (req.targets) {
    for (const auto& id : *req.targets) {
      if (id == world.selfId)
        self = true;
      else
        cands.push_back(id);
    }
    // This node is carried by the self flag and left out of the candidates, whether it was named
    // in targets or asked for through req.self.
    if (req.self.value_or(false)) self = true;
    if (self && !selfAllowed) {
      self = false;
      selfRefused = true;
    }
  } else {
    self = selfAllowed;
    for (const auto& p : world.peers)
      if (p.online && p.recv && !p.excluded) cands.push_back(p.id);
  }

  std::vector<std::string> kept, locked;
  for (const auto& id : cands) {
    // Locks guard clip replacement, so a copy job ignores them.
    if (req.copy || !world.locked(id))
      kept.push_back(id);
    else
      locked.push_back(world.name(id));
  }
  if (self && c.locked && !req.copy) {
    self = false;
    locked.push_back(c.nodeName);
  }

  // One usable machine is enough: with A free and B locked, the job goes to A alone and B is
  // dropped without a message.
  if (!kept.empty() || self) {
    req.root = root;
    req.paths = std::move(paths);
    req.targets = std::move(kept);
    req.self = self;
    req.guest = true;
    req.approved = false;
    // The prefix test avoids a double mark: "abc" becomes "Khách · abc", while "Khách gửi" stays.
    // An unlabelled copy keeps its empty label.
    if (!req.label.empty() && !startsWith(req.label, "Khách"))
      req.label = "Khách · " + req.label;
    else if (req.label.empty() && !req.copy)
      req.label = "Khách gửi";
    return {};
  }
  // Locked machines are named first, even if this node was refused as well.
  if (!locked.empty()) return "đang khoá thay file: " + join(locked, ", ");
  if (selfRefused) return c.nodeName + " đã tắt nhận file";
  return "chưa chọn máy nhận";
}

namespace {

bool lockedIn(const std::vector<PeerView>& views, const std::string& id) {
  for (const auto& v : views)
    if (v.id == id) return v.locked;
  return false;  // a machine the table does not know
}

}  // namespace

bool targetLocked(Api& n, const std::string& id) {
  if (id.empty() || id == n.node.id()) return n.cfg.get().locked;
  return lockedIn(n.peers.views({}), id);
}

std::string guestJob(Api& n, JobRequest& req) {
  const Config c = n.cfg.get();
  GuestWorld w;
  w.selfId = c.nodeId;
  const std::vector<PeerView> views = peerViews(n);
  for (const auto& v : views) w.peers.push_back({.id = v.id, .online = v.online, .recv = v.recv, .excluded = v.excluded});
  // Captures c and views by reference, which holds because w does not outlive this call.
  w.locked = [&](const std::string& id) { return id == c.nodeId ? c.locked : lockedIn(views, id); };
  w.name = [&n](const std::string& id) { return n.peers.name(id); };
  return guestRules(c, w, req);
}

}  // namespace cuebolt::node
