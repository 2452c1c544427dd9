/*
 * Derives the shown host name, the quiet switch and the launcher's pause from platform calls and
 * the context.
 */
#include "sys/host.h"

#include <chrono>

#include "base/context.h"
#include "base/text.h"

namespace cuebolt::sys {

std::string hostname() { return hostnameFrom(reportedHostname()); }

std::string hostnameFrom(std::string_view reported) {
  std::string name(reported);
  // "studio.local" has 12 characters and is cut to 6, "studio".
  if (endsWith(name, ".local")) name.resize(name.size() - 6);
  if (name.empty()) return "May-cbt";
  return name;
}

bool quiet() { return !envVar("BOLTCUE_QUIET").empty(); }

bool settle(const Context& ctx) { return ctx.sleep(std::chrono::milliseconds(250)); }

}  // namespace cuebolt::sys
