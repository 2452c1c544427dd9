/*
 * Builds the argument lists for reg as separate elements; only the stored command itself carries
 * quotes, so an exe path with spaces stays whole.
 */
#include "sys/autostart.h"

namespace cuebolt::sys {

std::vector<std::string> runValueAddArgs(const std::string& exe) {
  return {"reg", "add", kRunKey, "/v", "Cuebolt", "/t", "REG_SZ", "/d", "\"" + exe + "\" --service", "/f"};
}

std::vector<std::string> runValueDeleteArgs() { return {"reg", "delete", kRunKey, "/v", "Cuebolt", "/f"}; }

std::vector<std::string> runValueQueryArgs() { return {"reg", "query", kRunKey, "/v", "Cuebolt"}; }

}  // namespace cuebolt::sys
