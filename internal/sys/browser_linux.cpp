#include "sys/browser.h"

#include "base/error.h"
#include "sys/process.h"

namespace cuebolt::sys {

std::vector<std::string> browserPaths() {
  return {"chromium", "google-chrome", "microsoft-edge", "brave-browser"};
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
