#include "node/core/worker.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "base/files.h"
#include "node/core/node.h"
#include "sys/folderlock.h"
#include "sys/folders.h"
#include "sys/lifeline.h"
#include "sys/process.h"
#include "sys/self.h"
#include "sys/stopsignal.h"
#include "sys/wide.h"

namespace cuebolt::node {

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm = sys::localTime(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = sys::utcOffsetSeconds(t);
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

int runWorker(const WorkerOptions& o) {
  // Before any thread starts: the stop requests then reach only the watch below.
  sys::StopSignals::prepare();
  sys::returnLargeBuffersAtOnce();

  const std::string dir = o.dir.empty() ? sys::configDir() : o.dir;
  std::unique_ptr<sys::FolderLock> held;
  try {
    held = sys::FolderLock::take(dir, "worker.lock");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", errorText(e).c_str());
    return 1;
  }
  if (!held) {
    std::fprintf(stderr, "Cuebolt: thư mục cấu hình %s đang được một Cuebolt khác dùng\n", dir.c_str());
    return kFolderHeldCode;
  }

  std::unique_ptr<Node> n;
  try {
    n = Node::create(dir, o.echo || o.headless, o.port, false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", errorText(e).c_str());
    return 1;
  }
  try {
    n->start();
  } catch (const Error& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", e.text().c_str());
    return e.is(ErrAlreadyRunning) ? 4 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", e.what());
    return 1;
  }

  // A stop request is a quit value below 0, told apart from the quit codes.
  auto signals = std::make_unique<sys::StopSignals>([&n](int sig) { n->quit().tryPush(-sig); });
  // The supervisor gone (killed: it stops its worker itself otherwise): stop as on
  // a termination signal, so nothing runs on that no one watches.
  std::optional<sys::LifelineWatch> lifeline;
  if (!o.headless) lifeline.emplace([&n] { n->quit().tryPush(-SIGTERM); });
  auto ctx = Context::background();
  int result = n->quit().pop(ctx).value_or(0);
  bool bySignal = result < 0;
  if (bySignal) result = 0;
  lifeline.reset();
  n->stop();
  if (result == 0 && !o.headless) {
    std::ofstream f(sys::pathFromUtf8(n->dir()) / "worker.stopped", std::ios::trunc);
    f << rfc3339Now();
  }
  // Last: a closing console waits for the stop above before the process ends.
  signals.reset();
  return result;
}

}  // namespace cuebolt::node
