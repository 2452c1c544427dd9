#pragma once
// Where the program keeps its files on this machine.
#include <string>

namespace cuebolt::sys {

// The configuration folder when no folder is given on the command line:
// BOLTCUE_HOME when set and not empty (returned unchanged, even when relative),
// else "Cuebolt" in the user's configuration folder ($XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config), else a per-user folder "Cuebolt-<uid>" in the
// temporary folder. That last one lives in a folder every user can write to, so it
// is created 0700 on the spot and refused (Error) when it is not a real folder of
// this user: another user could otherwise read the session key or plant a config.
std::string configDir();

// The default media folder: $HOME/Cuebolt/Media, else configDir()/Media.
std::string defaultMediaRoot();

}  // namespace cuebolt::sys
