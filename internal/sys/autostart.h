#pragma once
// Start at log-on: an entry that runs the program as the background service when
// the user logs on. Linux: an XDG autostart entry. Windows: the value "Cuebolt" in
// the user's Run key, written with "reg", read in place.
#include <string>
#include <vector>

#include "sys/host.h"

namespace cuebolt::sys {

// The user's Run key of Windows.
inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The "reg" command lines (program first) that write, delete and query the Run
// value; the written value starts `exe` (quoted) with " --service".
std::vector<std::string> runValueAddArgs(const std::string& exe);
std::vector<std::string> runValueDeleteArgs();
std::vector<std::string> runValueQueryArgs();

// $XDG_CONFIG_HOME/autostart/Cuebolt.desktop, ~/.config when that is not set (Linux).
std::string autostartFile();

// The entry's text for an executable (its path quoted for the Exec key).
// Throws Error for a path the Exec key cannot hold (relative, control characters).
std::string autostartEntry(const std::string& exe);

// Writes (on) or removes (off) the entry; off without an entry does nothing. Throws
// Error (500) when that fails (on Windows: "reg" not started or ended with an error).
void setAutostart(bool on, const std::string& exe = sys::exe());

// Whether the entry exists; every failure counts as false.
bool autostartEnabled();

}  // namespace cuebolt::sys
