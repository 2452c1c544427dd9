#pragma once
// Start at log-on: an XDG autostart entry that runs the program as the background
// service when the user's desktop session starts.
#include <string>

#include "sys/host.h"

namespace cuebolt::sys {

// $XDG_CONFIG_HOME/autostart/Cuebolt.desktop, ~/.config when that is not set.
std::string autostartFile();

// The entry's text for an executable (its path quoted for the Exec key).
// Throws Error for a path the Exec key cannot hold (relative, control characters).
std::string autostartEntry(const std::string& exe);

// Writes (on) or removes (off) the entry; off without an entry does nothing.
void setAutostart(bool on, const std::string& exe = sys::exe());

// Whether the entry exists; every failure counts as false.
bool autostartEnabled();

}  // namespace cuebolt::sys
