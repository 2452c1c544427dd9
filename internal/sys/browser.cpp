/*
 * Supplies the Windows install paths to probe and the command lines that open an address, as plain
 * data; nothing is started or checked here.
 */
#include "sys/browser.h"

#include "sys/winpath.h"

namespace cuebolt::sys {

// The separate user data directory keeps this window apart from the user's own browser profile;
// the first-run and default-browser prompts are switched off because a new profile would show
// them.
std::vector<std::string> browserArgs(const std::string& address, const std::string& profile) {
  return {"--app=" + address, "--user-data-dir=" + profile, "--no-first-run",
          "--no-default-browser-check", "--window-size=1360,900"};
}

std::vector<std::string> windowsBrowserPaths(const std::function<std::string(const char*)>& env) {
  const std::string x86 = env("ProgramFiles(x86)"), programs = env("ProgramFiles"), local = env("LOCALAPPDATA");
  return {
      windowsJoin({x86, R"(Microsoft\Edge\Application\msedge.exe)"}),
      windowsJoin({programs, R"(Microsoft\Edge\Application\msedge.exe)"}),
      windowsJoin({programs, R"(Google\Chrome\Application\chrome.exe)"}),
      windowsJoin({x86, R"(Google\Chrome\Application\chrome.exe)"}),
      windowsJoin({local, R"(Google\Chrome\Application\chrome.exe)"}),
      windowsJoin({programs, R"(BraveSoftware\Brave-Browser\Application\brave.exe)"}),
  };
}

std::vector<std::string> defaultBrowserArgs(const std::string& address) {
  return {"rundll32", "url.dll,FileProtocolHandler", address};
}

}  // namespace cuebolt::sys
