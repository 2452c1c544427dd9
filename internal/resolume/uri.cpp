/*
 * Builds file URIs from Windows or slash paths by normalising the slashes, then encoding each
 * component separately so that the separators survive.
 */
#include "resolume/uri.h"

#include <cctype>

#include "base/text.h"

namespace cuebolt::resolume {

namespace {

// Backslashes become slashes and the text starts with a slash.
std::string slashed(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
  return s;
}

bool isDrive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

}  // namespace

std::string quote(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, as the shift below would give a negative index for UTF-8 bytes in a signed char.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string fileUri(std::string_view path) {
  auto parts = split(slashed(path), '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    // "C:\a" splits into "", "C:", "a", so a drive can stand only at index 1; quoting it would
    // turn the colon into %3A.
    if (i == 1 && isDrive(parts[i])) continue;
    parts[i] = quote(parts[i]);
  }
  return "file://" + join(parts, "/");
}

std::string fileUriPlain(std::string_view path) { return "file://" + slashed(path); }

}  // namespace cuebolt::resolume
