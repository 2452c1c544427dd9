/*
 * Picks the Windows folders purely from the values passed in, without reading the environment, so
 * the caller gathers them first; an empty string counts as not set.
 */
#include "sys/folders.h"

#include "sys/winpath.h"

namespace cuebolt::sys {

std::string windowsConfigDir(const std::string& boltcueHome, const std::string& appData,
                             const std::string& temp) {
  if (!boltcueHome.empty()) return boltcueHome;
  return windowsJoin({appData.empty() ? temp : appData, "Cuebolt"});
}

std::string windowsMediaRoot(const std::string& home, const std::string& configDir) {
  if (!home.empty()) return windowsJoin({home, "Cuebolt", "Media"});
  return windowsJoin({configDir, "Media"});
}

}  // namespace cuebolt::sys
