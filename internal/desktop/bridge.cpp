#include "desktop/bridge.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace cuebolt::desktop {

PickKind pickKind(std::string_view mode) { return mode == "folder" ? PickKind::Folder : PickKind::Files; }

std::string bridgeScript(std::string_view origin) {
  // The origin and the channel are written as JSON strings, so no text of theirs
  // can end the script's own strings. The function is neither writable nor
  // configurable: a later script cannot swap it for one of its own.
  Json o = std::string(origin);
  Json ch = std::string(kPickChannel);
  return "(function(){\n"
         "  if (window.location.origin !== " + o.dump() + ") return;\n"
         "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[" + ch.dump() + "];\n"
         "  if (!h) return;\n"
         "  Object.defineProperty(window, '__nativeCbtPick', {value: function (mode) {\n"
         "    h.postMessage(String(mode === undefined ? '' : mode));\n"
         "  }, writable: false, configurable: false, enumerable: false});\n"
         "})();\n";
}

std::string pickedScript(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& p : paths)
    if (validUTF8(p)) list.push_back(p);
  return "window.__nativeCbtPicked && window.__nativeCbtPicked(" + list.dump() + ")";
}

const std::vector<std::string>& mediaPatterns() {
  static const std::vector<std::string> kPatterns = {
      "*.mov", "*.mp4", "*.m4v", "*.avi", "*.wmv", "*.mkv", "*.webm", "*.mpg", "*.mpeg", "*.mxf",
      "*.dxv", "*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.tif", "*.tiff", "*.tga", "*.webp",
      "*.wav", "*.mp3", "*.aif", "*.aiff", "*.m4a", "*.ogg", "*.flac", "*.aac"};
  return kPatterns;
}

bool isMediaName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  for (const auto& p : mediaPatterns())
    if (std::string_view(p).substr(1) == ext) return true;
  return false;
}

}  // namespace cuebolt::desktop
