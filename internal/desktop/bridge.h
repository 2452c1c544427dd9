#pragma once
// The page's side of the native pickers, as text: what the page is given before its
// own scripts run, and what it is answered with. No GTK here, so all of it can be
// tested without a display.
//
// The page calls window.__nativeCbtPick(mode): "folder" asks for one folder, any
// other value for files. The call returns at once; the answer comes later as
// window.__nativeCbtPicked(paths), paths a JSON array of strings ([] on cancel).
#include <string>
#include <string_view>
#include <vector>

namespace cuebolt::desktop {

// The name of the message channel the page function posts its mode on.
inline constexpr std::string_view kPickChannel = "cuebolt";

enum class PickKind { Files, Folder };

// Only the exact word "folder" opens the folder dialog; everything else picks files.
PickKind pickKind(std::string_view mode);

// The script run at the start of every top-level document. It defines
// __nativeCbtPick only when the document's origin is `origin` (as the browser
// writes location.origin), so a page from anywhere else never sees the function.
std::string bridgeScript(std::string_view origin);

// The script that answers a pick. `paths` are file-system paths as bytes; a path
// that is not valid UTF-8 cannot be named to the page as text and is left out.
std::string pickedScript(const std::vector<std::string>& paths);

// Whether a file name belongs to the media filter of the file dialog (its
// extension, in any letter case, is a video, picture or sound type).
bool isMediaName(std::string_view name);

// The patterns of the media filter, in the order the dialog lists them.
const std::vector<std::string>& mediaPatterns();

}  // namespace cuebolt::desktop
