// Operator routes that control the node's own process and desktop: pickers,
// reveal, quit and restart, firewall, the log folder and run-time figures.
#include <thread>

#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/common/config.h"
#include "node/common/fsutil.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/common/nodetasks.h"
#include "node/hub/hub.h"
#include "node/jobs/jobs.h"
#include "node/remote/manager.h"
#include "node/placement/resmgr.h"
#include "node/receive/receiver.h"
#include "sys/dialogs.h"
#include "sys/firewall.h"
#include "sys/process.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "sys/window.h"

namespace cuebolt::node {

void uPick(Api& n, ResponseWriter& w, Request& r) {
  std::string mode;
  try {
    field(readJSON(r, 4096), "mode", mode);
  } catch (const Error&) {
    mode.clear();  // a bad body counts as an empty mode
  }
  auto ctx = r.ctx.withTimeout(600s);
  OJson reply;
  try {
    if (mode == "folder") {
      std::string dir = sys::pickFolder(ctx);
      reply["paths"] = dir.empty() ? OJson(nullptr) : OJson::array({dir});
    } else {
      auto files = sys::pickFiles(ctx);
      reply["paths"] = files.empty() ? OJson(nullptr) : cuebolt::toOJson(files);
    }
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  writeJSON(w, 200, reply);
}

void uReveal(Api& n, ResponseWriter& w, Request& r) {
  std::string path;
  try {
    field(readJSON(r, 64 * 1024), "path", path);
  } catch (const Error&) {
    path.clear();
  }
  path = outsidePath(path);
  if (path.empty()) return writeErr(w, 400, "thiếu đường dẫn");
  try {
    sys::reveal(path);
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  writeOK(w);
}

namespace {
// The reply goes out first; the worker acts on the value 300 ms later.
void quitSoon(Api& n, int code, bool closeWindow) {
  n.tasks.goGuarded("quit", [&n, code, closeWindow] {
    if (!n.tasks.ctx().sleep(300ms)) return;
    if (closeWindow) sys::closeAppWindow();
    n.node.quit().tryPush(code);
  });
}
}  // namespace

void uQuit(Api& n, ResponseWriter& w, Request&) {
  // Out of the run file before the answer: a start right after it waits for this
  // Cuebolt to end instead of taking it for the running one.
  n.node.leaving();
  writeOK(w);
  quitSoon(n, 0, true);
}

void uRestart(Api& n, ResponseWriter& w, Request&) {
  writeOK(w);
  quitSoon(n, 3, false);
}

void uFirewall(Api&, ResponseWriter& w, Request&) {
  try {
    sys::fixFirewall();
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  writeOK(w);
}

void uOpenLogs(Api& n, ResponseWriter& w, Request&) {
  try {
    sys::reveal(sys::utf8FromPath(n.log.dir()));
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  writeOK(w);
}

double heapMB() { return static_cast<double>(sys::heapInUse()) / (1024.0 * 1024.0); }

void uStats(Api& n, ResponseWriter& w, Request&) {
  OJson reply;  // the status record's four fields in their order
  reply["goroutines"] = sys::threadCount();
  reply["heapMB"] = heapMB();
  reply["busy"] = n.receiver.runningCount();
  reply["res"] = toOJson(n.res.status());
  writeJSON(w, 200, reply);
}

}  // namespace cuebolt::node
