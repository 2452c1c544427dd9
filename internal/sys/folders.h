#pragma once
// Where the program keeps its files on this machine.
#include <string>

namespace cuebolt::sys {

// The configuration folder when no folder is given on the command line:
// BOLTCUE_HOME when set and not empty (returned unchanged, even when relative), else
// "Cuebolt" in the user's configuration folder.
// Linux: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else a
// per-user folder "Cuebolt-<uid>" in the temporary folder. That last one lives in a
// folder every user can write to, so it is created 0700 on the spot and refused
// (Error) when it is not a real folder of this user: another user could otherwise
// read the session key or plant a config.
// Windows: see windowsConfigDir.
std::string configDir();

// The default media folder: "Cuebolt/Media" in the user's home folder ($HOME, on
// Windows %USERPROFILE%), else configDir()/Media.
std::string defaultMediaRoot();

// The Windows rules of configDir, given BOLTCUE_HOME, %AppData% (the roaming
// application-data folder) and the system's temporary folder: BOLTCUE_HOME when not
// empty, else %AppData% joined with "Cuebolt", else the temporary folder joined with
// "Cuebolt".
std::string windowsConfigDir(const std::string& boltcueHome, const std::string& appData,
                             const std::string& temp);

// The Windows rule of defaultMediaRoot, given the home folder and the configuration
// folder: home joined with "Cuebolt" and "Media", else the configuration folder
// joined with "Media".
std::string windowsMediaRoot(const std::string& home, const std::string& configDir);

}  // namespace cuebolt::sys
