#pragma once
// The node's side of the desktop window program. The window program listens on a
// per-user Unix socket (mode 0600, in the user's runtime folder, each peer's uid
// checked); a client connects, writes one message line and closes.
#include <string>
#include <string_view>

namespace cuebolt::sys {

// $XDG_RUNTIME_DIR/Cuebolt-window.sock; "" when XDG_RUNTIME_DIR is not set (then
// there is no window socket at all).
std::string windowSocketPath();

// Asks the window to close; its program then ends.
inline constexpr std::string_view kWindowCloseMessage = "close\n";

// Writes one message to the window program; false when no window program of this
// user listens. Gives up after about a second; never throws.
bool sendWindowMessage(std::string_view message);

// Closes the desktop window when one is open; nothing happens otherwise.
inline void closeAppWindow() { sendWindowMessage(kWindowCloseMessage); }

// Lets a started window program bring itself to the front. Desktops here grant
// that to a newly started window already: nothing to do.
inline void allowForeground(int /*pid*/) {}

}  // namespace cuebolt::sys
