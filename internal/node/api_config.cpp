// Settings from the operator page: read, change, and the side effects a change
// has on running services.
#include "base/files.h"
#include "node/auth.h"
#include "node/config.h"
#include "node/handlers.h"
#include "node/hub.h"
#include "node/log.h"
#include "node/node.h"
#include "node/reply.h"
#include "node/resmgr.h"
#include "node/standins.h"
#include "sys/autostart.h"

namespace cuebolt::node {

void uConfigGet(Node& n, ResponseWriter& w, Request&) { writeJSON(w, 200, publicConfig(n.cfg().Get())); }

void uConfigSet(Node& n, ResponseWriter& w, Request& r) {
  std::string body;
  try {
    body = r.readUpTo(1 << 20);  // a longer body is cut here and then fails to decode
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  const Config before = n.cfg().Get();
  Config next = before;
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception&) {
    // The library's own message quotes the text it stopped at: never passed on.
    return writeErr(w, 400, "sai định dạng: không phải JSON");
  }
  if (!j.is_object()) return writeErr(w, 400, "sai định dạng: cần một đối tượng JSON");
  try {
    fromJSON(j, next);
  } catch (const std::exception& e) {
    return writeErr(w, 400, "sai định dạng: " + errorText(e));
  }
  // Keys that change only through their own routes (passwords, links, agentless
  // machines) or never from a page (the session key).
  next.guestPass = before.guestPass;
  next.guestOff = before.guestOff;
  next.adminPass = before.adminPass;
  next.sessionKey = before.sessionKey;
  next.remotes = before.remotes;
  next.agentless = before.agentless;
  next.resolumeAlt = before.resolumeAlt;
  next.shareLocal = before.shareLocal;
  next.shareRemote = before.shareRemote;
  next.links = before.links;
  if (next.mediaRoot != before.mediaRoot) {
    std::error_code ec;
    fs::create_directories(next.mediaRoot, ec);
    if (ec) return writeErr(w, 400, "không dùng được thư mục media: " + ec.message());
  }
  Config after;
  try {
    after = n.cfg().Update([&](Config& c) { c = next; });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  n.applyConfig(before, after);
  writeJSON(w, 200, publicConfig(n.cfg().Get()));
}

void Node::applyConfig(const Config& before, const Config& after) {
  if (after.speedLimitMBps != before.speedLimitMBps) setSpeedLimit(after.speedLimitMBps);
  // Resolume settings (hosts, port, path map, use) take effect at once; a save that
  // leaves them as they were changes nothing there.
  res_->Reconfigure(after);
  peers_->SetManual(after.manualPeers);
  if (after.autostart != before.autostart) {
    try {
      sys::SetAutostart(after.autostart);
    } catch (const std::exception& e) {
      log_->Warnf("không đặt được tự chạy: {}", errorText(e));
    }
  }
  if (after.group != before.group || after.nodeName != before.nodeName) kickDiscovery();
  if (after.noRealtime != before.noRealtime) res_->kickWatcher();
  log_->Infof("đã lưu cài đặt");
  if (remotes_) remotes_->kick();
  hub_->Status();
  hub_->Peers();
}

}  // namespace cuebolt::node
