// Settings from the operator page: read, change, and the side effects a change
// has on running services.
#include <cctype>

#include "base/files.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/remote/manager.h"
#include "node/placement/resmgr.h"
#include "sys/autostart.h"
#include "sys/mounts.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

// Whether a path's root names a drive letter ("Q:"), as Windows paths do.
bool driveLetter(const std::string& root) {
  return root.size() == 2 && root[1] == ':' && std::isalpha(static_cast<unsigned char>(root[0]));
}

// The folder a media folder typed on a page is kept as, made when it is missing; an
// Error with the reason when it cannot be used. A share's network path is reached
// through that share's mount, as the shares of agentless machines are (Windows
// opens it itself); a path that is not whole would be a folder below whatever
// folder the worker happens to run in.
std::string mediaFolder(const std::string& typed) {
  const std::string local = sys::localPath(typed);  // ErrShareNotMounted: said as it is
  const fs::path p = sys::pathFromUtf8(local);
  if (!p.is_absolute()) throw Error("cần đường dẫn đầy đủ, không phải " + typed);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) {
    // A drive letter that is not there makes the system speak of something else
    // (under Wine: a file name too long).
    const std::string drive = sys::utf8FromPath(p.root_name());
    std::error_code there;
    if (driveLetter(drive) && !fs::exists(p.root_path(), there)) throw Error("ổ " + drive + " không có trên máy này");
    throw Error(ec.message());
  }
  return local;
}

}  // namespace

void uConfigGet(Api& n, ResponseWriter& w, Request&) { writeJSON(w, 200, publicConfig(n.cfg.get())); }

void uConfigSet(Api& n, ResponseWriter& w, Request& r) {
  std::string body;
  try {
    body = r.readUpTo(1 << 20);  // a longer body is cut here and then fails to decode
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception&) {
    // The parser's message quotes the body: the caller gets our own short text.
    return writeErr(w, 400, "sai định dạng: không phải JSON");
  }
  if (!j.is_object()) return writeErr(w, 400, "sai định dạng: cần một đối tượng JSON");
  // The request is merged into the configuration as it is inside the store's
  // update, so a change made meanwhile elsewhere (a song name, a password) stays.
  // Keys that change only through their own routes (passwords, links, agentless
  // machines) or never from a page (the session key) are kept as they are.
  auto merge = [&j](Config& c) {
    const Config kept = c;
    fromJSON(j, c);
    c.guestPass = kept.guestPass;
    c.guestOff = kept.guestOff;
    c.adminPass = kept.adminPass;
    c.sessionKey = kept.sessionKey;
    c.remotes = kept.remotes;
    c.agentless = kept.agentless;
    c.resolumeAlt = kept.resolumeAlt;
    c.shareLocal = kept.shareLocal;
    c.shareRemote = kept.shareRemote;
    c.links = kept.links;
  };
  // A trial on a copy answers a wrong type before anything changes, and makes a new
  // media folder outside the store's lock.
  const Config current = n.cfg.get();
  Config trial = current;
  try {
    merge(trial);
  } catch (const Error& e) {
    return writeErr(w, 400, "sai định dạng: " + e.text());
  }
  // The media folder as this computer opens it (a share's mount for its network
  // path): what the request named is kept as that.
  std::string typedRoot, mediaRoot;
  if (trial.mediaRoot != current.mediaRoot) {
    try {
      typedRoot = trial.mediaRoot;
      mediaRoot = mediaFolder(typedRoot);
    } catch (const Error& e) {
      return writeErr(w, 400, "không dùng được thư mục media: " + e.text());
    }
  }
  Config before, after;
  try {
    after = n.cfg.update([&](Config& c) {
      before = c;
      merge(c);
      if (!typedRoot.empty() && c.mediaRoot == typedRoot) c.mediaRoot = mediaRoot;
    });
  } catch (const Error& e) {
    if (e.status() == 400) return writeErr(w, 400, "sai định dạng: " + e.text());
    return writeErr(w, 500, e.text());
  }
  n.node.applyConfig(before, after);
  writeJSON(w, 200, publicConfig(n.cfg.get()));
}

}  // namespace cuebolt::node
