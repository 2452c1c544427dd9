#include "sys/winpath.h"

#include <vector>

namespace cuebolt::sys {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the volume at the start: 2 for "C:", the whole "\\server\share" of a
// network path, 0 for none.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i + 1 >= p.size() || isSep(p[i + 1])) return 0;  // no share after the server
    ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

}  // namespace

std::string windowsCleanPath(std::string_view path) {
  size_t vlen = volumeLength(path);
  std::string vol(path.substr(0, vlen));
  for (char& c : vol)
    if (c == '/') c = '\\';
  std::string_view rest = path.substr(vlen);
  if (rest.empty()) {
    // A network volume stands for its root; a drive alone for its current folder.
    if (vlen > 2) return vol;
    return vol + ".";
  }
  bool rooted = isSep(rest.front());
  std::vector<std::string_view> parts;
  size_t leadingUp = 0;  // ".." kept at the front of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view el = rest.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > leadingUp) parts.pop_back();
      else if (!rooted) {
        parts.push_back(el);
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

std::string windowsJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += p;
  }
  return joined.empty() ? joined : windowsCleanPath(joined);
}

}  // namespace cuebolt::sys
