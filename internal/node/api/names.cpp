#include "node/api/names.h"

#include <algorithm>

#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

void rename(Api& n, const std::string& name) {
  std::string want = outsideName(name);
  if (want.empty()) throw Error("tên máy không được để trống", 400);
  const std::string old = n.cfg.get().nodeName;
  // The store cuts the name to its length limit; what it keeps is the new name.
  Config after = n.cfg.update([&](Config& c) { c.nodeName = want; });
  if (after.nodeName == old) return;
  n.log.infof("đổi tên máy: {} → {}", old, after.nodeName);
  n.node.kickDiscovery();
  n.hub.status();
}

void setSongName(Api& n, const std::string& song, const std::string& title) {
  std::string key = normSongKey(song);
  if (key.empty()) throw Error("số bài không hợp lệ", 400);
  std::string t = trimSpace(title);
  // A new map each time: a reader holding the old configuration never sees this one
  // change under it.
  n.cfg.update([&](Config& c) {
    std::map<std::string, std::string> names = c.songNames.value_or(std::map<std::string, std::string>{});
    if (t.empty())
      names.erase(key);
    else
      names[key] = t;
    c.songNames = std::move(names);
  });
  n.hub.status();
}

namespace {

// Reads the body of a name change; a body that does not read answers 400.
template <class Req>
bool readReq(ResponseWriter& w, Request& r, Req& req) {
  try {
    readJSON(r, req, 4096);
    return true;
  } catch (const Error&) {
    writeErr(w, 400, "sai định dạng");
    return false;
  }
}

// Makes a change on this node; one it refuses answers 400 with its text.
template <class Change>
bool applyHere(ResponseWriter& w, Change change) {
  try {
    change();
    return true;
  } catch (const Error& e) {
    writeErr(w, 400, e.text());
    return false;
  }
}

}  // namespace

void hRename(Api& n, ResponseWriter& w, Request& r) {
  RenameReq req;
  if (readReq(w, r, req) && applyHere(w, [&] { rename(n, req.name); })) writeOK(w);
}

void hSongName(Api& n, ResponseWriter& w, Request& r) {
  SongNameReq req;
  if (readReq(w, r, req) && applyHere(w, [&] { setSongName(n, req.song, req.name); })) writeOK(w);
}

void uRename(Api& n, ResponseWriter& w, Request& r) {
  RenameReq req;
  if (!readReq(w, r, req)) return;
  if (req.node.empty() || req.node == n.node.id()) {
    if (applyHere(w, [&] { rename(n, req.name); })) writeOK(w);
    return;
  }
  if (!applyHere(w, [&] { outsideName(req.name); })) return;
  try {
    Context ctx = r.ctx.withTimeout(8s);
    n.client.peerCall(ctx, req.node, "POST", "/api/v1/rename", Json{{"node", ""}, {"name", req.name}}, 5s);
  } catch (const std::exception& e) {
    return writeErr(w, 502, "không đổi được tên " + n.peers.name(req.node) + ": " + errorText(e));
  }
  // Shown at once, without waiting for the machine's next announcement.
  const std::string name = trimSpace(req.name);
  n.peers.setName(req.node, name);
  const auto remotes = n.cfg.get().remotes;
  if (std::any_of(remotes.begin(), remotes.end(), [&](const RemoteRes& m) { return m.id == req.node; })) {
    try {
      n.cfg.update([&](Config& c) {
        for (auto& m : c.remotes)
          if (m.id == req.node) m.name = name;
      });
    } catch (const Error&) {
      // The store keeps the name in memory; the peer itself was renamed.
    }
  }
  n.hub.peers();
  writeOK(w);
}

void uSongName(Api& n, ResponseWriter& w, Request& r) {
  SongNameReq req;
  if (!readReq(w, r, req) || !applyHere(w, [&] { setSongName(n, req.song, req.name); })) return;
  // One peer after the other; the body goes on as it came.
  std::vector<std::string> failed;
  const Json body{{"song", req.song}, {"name", req.name}};
  for (const auto& id : n.peers.onlineIDs()) {
    try {
      Context ctx = r.ctx.withTimeout(5s);
      n.client.peerCall(ctx, id, "POST", "/api/v1/songname", body, 4s);
    } catch (const std::exception&) {
      failed.push_back(n.peers.name(id));
    }
  }
  const std::string key = normSongKey(req.song), title = trimSpace(req.name);
  if (!title.empty())
    n.log.infof("đặt tên bài {}: {}", key, title);
  else
    n.log.infof("bài {}: về tên tự động", key);
  Json reply;
  reply["ok"] = true;
  reply["failed"] = failed.empty() ? Json(nullptr) : Json(failed);
  reply["songNames"] = n.cfg.get().songNames.value_or(std::map<std::string, std::string>{});
  writeJSON(w, 200, reply);
}

}  // namespace cuebolt::node
