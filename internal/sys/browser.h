#pragma once
// The browser fallback of the launcher: the node's page in an app-mode window of a
// Chromium-family browser, else whatever the desktop opens addresses with.
#include <functional>
#include <string>
#include <vector>

namespace cuebolt::sys {

// The browsers tried, in order: Linux, their names on PATH; Windows, the paths of
// windowsBrowserPaths.
std::vector<std::string> browserPaths();

// The install paths of Edge, Chrome and Brave, in the order they are tried, each an
// environment variable's folder (%ProgramFiles(x86)%, %ProgramFiles%, %LOCALAPPDATA%,
// read through `env`) joined with the rest; an unset variable leaves a relative
// path, which simply does not exist.
std::vector<std::string> windowsBrowserPaths(const std::function<std::string(const char*)>& env);

// The command that hands an address to Windows' default URL handler.
std::vector<std::string> defaultBrowserArgs(const std::string& address);

// The arguments a browser gets after its program name.
std::vector<std::string> browserArgs(const std::string& address, const std::string& profile);

// Starts the first browser of browserPaths that is there with browserArgs (without
// a console, not waited for); a browser that fails to start is skipped. With none
// started, hands the address to the desktop (Linux: xdg-open; Windows:
// defaultBrowserArgs, hidden). Throws Error when that cannot start either.
void openUi(const std::string& address, const std::string& profile);

}  // namespace cuebolt::sys
