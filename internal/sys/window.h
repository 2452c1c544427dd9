#pragma once
// The node's side of the desktop window program. On Linux the window program listens
// on a per-user Unix socket (mode 0600, in the user's runtime folder, each peer's uid
// checked); a client connects, writes one message line and closes.
#include <string>
#include <string_view>

namespace cuebolt::sys {

// $XDG_RUNTIME_DIR/Cuebolt-window.sock; "" when XDG_RUNTIME_DIR is not set (then
// there is no window socket at all). Always "" on Windows, which finds the window
// by its class and title instead.
std::string windowSocketPath();

// Asks the window to close; its program then ends.
inline constexpr std::string_view kWindowCloseMessage = "close\n";

// Writes one message to the window program; false when no window program of this
// user listens (always on Windows). Gives up after about a second; never throws.
bool sendWindowMessage(std::string_view message);

// Closes the desktop window when one is open; nothing happens otherwise. Linux: the
// close message on the window socket. Windows: WM_CLOSE posted to the top-level
// window of class "webview" titled "Cuebolt".
void closeAppWindow();

// Lets a started window program bring itself to the front. Linux desktops grant that
// to a newly started window already (nothing to do); Windows needs
// AllowSetForegroundWindow, and does nothing where that cannot be found.
void allowForeground(int pid);

}  // namespace cuebolt::sys
