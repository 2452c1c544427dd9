#pragma once
// The browser fallback of the launcher: the node's page in an app-mode window of a
// Chromium-family browser, else whatever the desktop opens addresses with.
#include <string>
#include <vector>

namespace cuebolt::sys {

// The browsers tried, in order, by their names on PATH.
std::vector<std::string> browserPaths();

// The arguments a browser gets after its program name.
std::vector<std::string> browserArgs(const std::string& address, const std::string& profile);

// Starts the first browser found on PATH with browserArgs (detached, not waited
// for); a browser that fails to start is skipped. With none started, hands the
// address to xdg-open. Throws Error when that cannot start either.
void openUi(const std::string& address, const std::string& profile);

}  // namespace cuebolt::sys
