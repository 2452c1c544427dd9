#pragma once
// The desktop window: the node's page in a GTK window with a WebKit view, one such
// window per user, native file and folder dialogs for the page.
//
// THREADS. Everything runs on the thread that calls run(): the window, its main
// loop, the dialogs, the script evaluations and the single-instance socket.
//
// ONE WINDOW PER USER. A running window listens on the per-user socket
// (sys::windowSocketPath(), mode 0600, every caller's uid checked). A second start
// finds it there, asks it to come forward and ends; "close" closes the window as
// the user's close would. A socket nobody listens on is left over from a program
// that ended without cleaning up, and is taken over.
//
// THE PAGE'S ORIGIN. The view only ever shows documents of the origin of `url`:
// a navigation anywhere else, in the page or in any of its frames, is refused, and
// the pickers answer only while the view shows a page of that origin. A page from
// elsewhere thus never opens a dialog or learns a path.
#include <functional>
#include <string>

namespace cuebolt::desktop {

inline constexpr const char* kWindowTitle = "Cuebolt";
inline constexpr const char* kWindowClass = "webview";
// The one error text of a window that cannot be made.
inline constexpr const char* kNoWindowText = "không mở được WebView2 (Microsoft Edge WebView2 Runtime)";

struct Options {
  std::string title = kWindowTitle;
  std::string url;
  int width = 1360;
  int height = 900;
  // The web view's own files (cookies, caches); empty: kept in memory only.
  std::string dataDir;
  // Called once: when a running window was brought forward, or when the new window
  // has started loading the page (before it has loaded).
  std::function<void()> onReady;
};

// Runs the whole window life and returns when the window is gone; throws Error
// with kNoWindowText when no window can be made (no display, say).
void run(const Options& o);

}  // namespace cuebolt::desktop
