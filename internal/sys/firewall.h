#pragma once
#include "base/error.h"

namespace cuebolt::sys {

inline constexpr ErrorId ErrNoFirewallRule{"no firewall rule on this system"};

// Adding an inbound rule for the program has no counterpart here: Linux firewalls
// differ and most desktops run none, so this always throws a Vietnamese Error (500)
// telling the user what to do instead.
void fixFirewall();

}  // namespace cuebolt::sys
