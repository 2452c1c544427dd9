// The node program: launcher (default), supervisor (--service) or worker
// (--worker, or --headless in the foreground).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "flags.h"
#include "node/core/node.h"
#include "node/core/worker.h"
#include "roles.h"
#include "sys/fileinfo.h"
#include "sys/folders.h"
#include "sys/host.h"
#include "sys/self.h"
#include "sys/wide.h"

int main(int argc, char** argv) {
  using namespace cuebolt;
  std::vector<std::string> args = sys::commandArgs(argc, argv);
  auto parsed = app::parseFlags(args);
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.output.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  auto& f = parsed.flags;
  sys::raiseOpenFileLimit();
  f.port = app::portValue(f.port, sys::envVar("BOLTCUE_PORT").c_str());
  if (f.version) {
    std::printf("%s %s\n", node::kProduct, node::kVersion);
    return 0;
  }
  std::string dir;
  try {
    dir = f.dirGiven ? f.dir : sys::configDir();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt: %s\n", e.what());
    return 1;
  }
  // The folder holds the session key and the password records: private from the
  // start, like any parent made for it. Failures show up later, with context.
  std::filesystem::path made;
  for (const auto& part : sys::pathFromUtf8(dir)) {
    made /= part;
    sys::makeDir(sys::utf8FromPath(made), 0700);
  }

  if (f.worker || f.headless)
    return node::runWorker({.dir = dir, .port = f.port, .echo = f.echo, .headless = f.headless});
  if (f.service) return app::runSupervisor(dir, f);
  return app::runLauncher(dir, f);
}
