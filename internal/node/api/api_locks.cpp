// The machine lock and slot locks: setting them on this node, and the routes that
// set them from a peer or from the operator's page, here or on other machines.
#include <algorithm>

#include "base/text.h"
#include "node/api/api.h"
#include "node/api/handlers.h"
#include "node/api/locks.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

namespace {

constexpr const char* kBadBody = "sai định dạng";
// Each machine told of a lock gets this long, connection attempts included.
constexpr Duration kTellTimeout = 5s;

// Runs a lock change through the store. A failed save leaves the change in effect
// in memory: a lock the operator set must hold for the rest of the show even when
// the disk is full.
void updateKept(Api& n, const std::function<void(Config&)>& change) {
  try {
    n.cfg.update(change);
  } catch (const Error& e) {
    n.log.warnf("không lưu được cài đặt: {}", e.text());
  }
}

// Reads a lock request; a body that does not read answers 400 and gives false.
bool readLockReq(ResponseWriter& w, Request& r, LockReq& req) {
  try {
    readJSON(r, req, kLockBodyMax);
    return true;
  } catch (const Error&) {
    writeErr(w, 400, kBadBody);
    return false;
  }
}

// The slot key of a request in its stored form; a missing or unreadable key
// answers 400 and gives the empty text.
std::string readSlotKey(ResponseWriter& w, const LockReq& req) {
  std::string key = slotKeyOf(req.key);
  if (key.empty()) writeErr(w, 400, kBadBody);
  return key;
}

bool lockNodeIsThisOne(Api& n, const std::string& id) { return id.empty() || id == n.node.id(); }

}  // namespace

void setLock(Api& n, bool locked) {
  bool before = false;
  updateKept(n, [&](Config& c) {
    before = c.locked;
    c.locked = locked;
  });
  if (before != locked) {
    if (locked)
      n.log.warnf("đã KHOÁ thay file trên máy này");
    else
      n.log.infof("đã mở khoá thay file");
  }
  n.hub.status();
  // The peers learn the new lock from the next announcement, sent now.
  n.node.kickDiscovery();
}

void setSlotLock(Api& n, const std::string& text, bool locked) {
  const std::string key = slotKeyOf(text);
  if (key.empty()) throw Error(kBadBody, 400);
  updateKept(n, [&](Config& c) {
    std::erase(c.lockedSlots, key);
    if (locked) c.lockedSlots.push_back(key);
  });
  if (locked)
    n.log.infof("khoá ô {}", key);
  else
    n.log.infof("mở khoá ô {}", key);
  n.hub.status();
}

void hLock(Api& n, ResponseWriter& w, Request& r) {
  LockReq req;
  if (!readLockReq(w, r, req)) return;
  // Any machine of the group may lock or unlock this one: node and key play no part.
  setLock(n, req.locked);
  writeOK(w);
}

void hLockSlot(Api& n, ResponseWriter& w, Request& r) {
  LockReq req;
  if (!readLockReq(w, r, req)) return;
  const std::string key = readSlotKey(w, req);
  if (key.empty()) return;
  setSlotLock(n, key, req.locked);
  writeOK(w);
}

void uLock(Api& n, ResponseWriter& w, Request& r) {
  LockReq req;
  if (!readLockReq(w, r, req)) return;
  const bool all = req.node == "all";
  if (all || lockNodeIsThisOne(n, req.node)) setLock(n, req.locked);

  std::vector<std::string> tell;
  if (all)
    tell = n.peers.onlineIDs();
  else if (!lockNodeIsThisOne(n, req.node))
    tell.push_back(req.node);

  // One machine after the other: a machine that cannot be reached costs its own
  // time-out and no more, and this machine's lock above stands whatever they answer.
  const OJson body = toOJson(LockReq{.node = "", .key = "", .locked = req.locked});
  std::vector<std::string> failed;
  for (const auto& id : tell) {
    try {
      Context ctx = r.ctx.withTimeout(kTellTimeout);
      n.client.peerCall(ctx, id, "POST", "/api/v1/lock", body, kTellTimeout);
    } catch (const std::exception&) {
      failed.push_back(n.peers.name(id));
    }
  }
  if (!failed.empty()) return writeErr(w, 502, "không khoá được: " + join(failed, ", "));
  writeOK(w);
}

void uLockSlot(Api& n, ResponseWriter& w, Request& r) {
  LockReq req;
  if (!readLockReq(w, r, req)) return;
  // Checked here before another machine is asked: a refused key reaches nobody.
  const std::string key = readSlotKey(w, req);
  if (key.empty()) return;
  if (lockNodeIsThisOne(n, req.node)) {
    setSlotLock(n, key, req.locked);
    return writeOK(w);
  }
  // The key goes on in its stored form, so a machine that compares keys as they
  // come still removes the entry the operator meant.
  try {
    Context ctx = r.ctx.withTimeout(kTellTimeout);
    n.client.peerCall(ctx, req.node, "POST", "/api/v1/lockslot",
                      toOJson(LockReq{.node = req.node, .key = key, .locked = req.locked}), kTellTimeout);
  } catch (const std::exception& e) {
    return writeErr(w, 502, errorText(e));
  }
  writeOK(w);
}

}  // namespace cuebolt::node
