#include "sys/browser.h"

#include "base/error.h"
#include "sys/process.h"

namespace cuebolt::sys {

std::vector<std::string> browserPaths() {
  return {"chromium", "google-chrome", "microsoft-edge", "brave-browser"};
}

std::vector<std::string> browserArgs(const std::string& address, const std::string& profile) {
  return {"--app=" + address, "--user-data-dir=" + profile, "--no-first-run",
          "--no-default-browser-check", "--window-size=1360,900"};
}

void openUi(const std::string& address, const std::string& profile) {
  for (auto& name : browserPaths()) {
    std::string path = findExecutable(name);
    if (path.empty()) continue;
    std::vector<std::string> args{path};
    for (auto& a : browserArgs(address, profile)) args.push_back(a);
    try {
      detach(std::move(args));
      return;
    } catch (const Error&) {
      // A browser that is there but does not start: try the next one.
    }
  }
  detach({"xdg-open", address});
}

}  // namespace cuebolt::sys
