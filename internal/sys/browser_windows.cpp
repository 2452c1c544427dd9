/*
 * Opens the address in the first installed browser that starts, and falls back to the default URL
 * handler. Each attempt is started without waiting.
 */
#include <windows.h>

#include "base/error.h"
#include "sys/browser.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/wide.h"

namespace cuebolt::sys {

std::vector<std::string> browserPaths() { return windowsBrowserPaths(envVar); }

void openUi(const std::string& address, const std::string& profile) {
  for (auto& path : browserPaths()) {
    // Skips missing paths and folders, including the relative paths left by unset variables,
    // before any process is started.
    DWORD attrs = GetFileAttributesW(utf8ToUtf16(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    SpawnOptions opt;
    opt.args = {path};
    for (auto& a : browserArgs(address, profile)) opt.args.push_back(a);
    opt.grouping = Grouping::Same;
    opt.window = Window::Detached;
    try {
      spawn(opt).release();
      return;
    } catch (const Error&) {
      // A browser that is there but does not start: try the next one.
    }
  }
  // Reached only when no browser started; an Error from this spawn goes to the caller.
  SpawnOptions opt;
  opt.args = defaultBrowserArgs(address);
  opt.grouping = Grouping::Same;
  opt.window = Window::Hidden;
  spawn(opt).release();
}

}  // namespace cuebolt::sys
