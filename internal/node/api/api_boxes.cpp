/*
 * Changes the settings of the "drop" and "copy" boxes: whether a box is locked, and which machines
 * it leaves out. Both handlers check the request, change the configuration inside the store's
 * update, and notify the hub only after that succeeds; a failed update answers 500.
 */
#include <algorithm>

#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/hub/hub.h"
#include "node/jobs/boxes.h"

namespace cuebolt::node {

void uBoxLock(Api& n, ResponseWriter& w, Request& r) {
  std::string box;
  bool locked = false;
  try {
    Json body = readJSON(r, 4096);
    field(body, "box", box);
    field(body, "locked", locked);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  if (box != "drop" && box != "copy") return writeErr(w, 400, "sai định dạng");
  const bool copy = box == "copy";
  Config before = n.cfg.get();
  Config after;
  try {
    after = n.cfg.update([&](Config& c) { (copy ? c.lockCopy : c.lockDrop) = locked; });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  // Only a real change is logged: locking a locked box still answers and notifies the hub, but
  // adds no log line.
  if ((copy ? before.lockCopy : before.lockDrop) != (copy ? after.lockCopy : after.lockDrop)) {
    const char* title = copy ? kCopyTitle : kDropTitle;
    if (locked)
      n.log.infof("khoá ô “{}”", title);
    else
      n.log.infof("mở khoá ô “{}”", title);
  }
  n.hub.status();
  OJson reply;  // ascending keys
  reply["lockCopy"] = after.lockCopy;
  reply["lockDrop"] = after.lockDrop;
  reply["ok"] = true;
  writeJSON(w, 200, reply);
}

void uSendTo(Api& n, ResponseWriter& w, Request& r) {
  std::string box, id;
  bool on = false, all = false;
  try {
    Json body = readJSON(r, 4096);
    field(body, "box", box);
    field(body, "id", id);
    field(body, "on", on);
    field(body, "all", all);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  if ((box != "drop" && box != "copy") || (id.empty() && !all)) return writeErr(w, 400, "sai định dạng");
  const std::string self = n.node.id();
  // The lists name machines left out, so on removes the id. Erasing first keeps it single:
  // switching B off twice in {A, B} still gives {A, B}.
  auto tick = [&](std::vector<std::string>& list) {
    std::erase(list, id);
    if (!on) list.push_back(id);
  };
  try {
    n.cfg.update([&](Config& c) {
      if (box == "copy") {
        if (all)
          c.copyExcluded.clear();
        else
          tick(c.copyExcluded);
      } else if (all) {
        // With `all`, on and id play no part: every machine is taken back in, this one too.
        c.excluded = std::vector<std::string>{};
        c.selfOff = false;
      } else if (id == self) {
        // For the drop box this machine has its own flag, the reverse of on; the copy box lists it
        // by id like others.
        c.selfOff = !on;
      } else {
        // An absent list counts as empty, and is stored as a present one after the first change.
        std::vector<std::string> list = c.excluded.value_or(std::vector<std::string>{});
        tick(list);
        c.excluded = std::move(list);
      }
    });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  n.hub.status();
  n.hub.peers();
  writeOK(w);
}

}  // namespace cuebolt::node
