#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace cuebolt::sys {

inline constexpr ErrorId ErrNoFirewallRule{"no firewall rule on this system"};

// Adds an inbound firewall rule named "Cuebolt" that lets the program's executable
// receive on every profile. Windows: netsh, elevated through PowerShell's
// Start-Process (the user answers the elevation prompt; the call lasts until then),
// without looking for an existing rule: each call adds one. Throws Error (500) when
// PowerShell cannot start or ends with an error (a declined prompt included).
// Linux firewalls differ and most desktops run none: there this always throws a
// Vietnamese Error (500) telling the user what to do instead.
void fixFirewall();

// netsh's arguments, as one text, for the rule of the executable `exe`.
std::string firewallRuleText(const std::string& exe);

// The command line (program first) that runs netsh elevated and hidden with
// firewallRuleText, waiting for it: the text stands in a PowerShell single-quoted
// string, so each single quote in it is doubled.
std::vector<std::string> firewallRuleArgs(const std::string& exe);

}  // namespace cuebolt::sys
