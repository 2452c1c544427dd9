/*
 * Translates file paths between this machine's view of a share and Resolume's. Both directions use
 * cutRoot to compare components and drop the root, then joinStyle to write the rest under the
 * other root. A path that fits no root passes through unchanged, so callers who need to know
 * whether it fitted ask outside().
 */
#include "resolume/pathmap.h"

#include "match/names.h"

namespace cuebolt::resolume {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isUNC(std::string_view s) { return s.size() >= 2 && isSep(s[0]) && isSep(s[1]); }

std::vector<std::string> splitAny(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Empty and "." components are dropped, so "C:\media\\.\a.mov" gives "C:", "media", "a.mov".
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : path) {
    if (isSep(c))
      flush();
    else
      cur.push_back(c);
  }
  flush();
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> cutRoot(std::string_view path, std::string_view root) {
  auto r = splitAny(root);
  auto p = splitAny(path);
  // splitAny loses leading separators, so "\\nas\media" and "/nas/media" split alike; only the UNC
  // test keeps them apart.
  if (r.empty() || p.size() < r.size() || isUNC(path) != isUNC(root)) return std::nullopt;
  for (const auto& c : p)
    if (c == "..") return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i)
    if (match::fold(r[i]) != match::fold(p[i])) return std::nullopt;
  // Folding serves the comparison only; the remainder keeps the spelling it came with.
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

std::string joinStyle(std::string_view root, const std::vector<std::string>& parts) {
  char sep = (root.find('\\') != std::string_view::npos || (root.size() >= 2 && root[1] == ':')) ? '\\' : '/';
  std::string out(root);
  while (!out.empty() && isSep(out.back())) out.pop_back();
  for (const auto& p : parts) {
    out.push_back(sep);
    out += p;
  }
  // A root of "/" was stripped to nothing above; without parts it gets its separator back.
  if (out.empty()) out.push_back(sep);
  return out;
}

std::string PathMap::toRemote(std::string_view path) const {
  if (remote.empty()) return std::string(path);
  // The first root that fits wins, so the order of local matters when roots are nested.
  for (const auto& root : local)
    if (auto parts = cutRoot(path, root)) return joinStyle(remote, *parts);
  return std::string(path);
}

std::string PathMap::toLocal(std::string_view path) const {
  if (remote.empty() || local.empty() || path.empty()) return std::string(path);
  if (auto parts = cutRoot(path, remote)) return joinStyle(local.front(), *parts);
  return std::string(path);
}

bool PathMap::samePath(std::string_view a, std::string_view b) const {
  return match::pathKey(toRemote(a)) == match::pathKey(toRemote(b));
}

std::string PathMap::canon(std::string_view path) const {
  if (remote.empty()) return std::string(path);
  // Going through the remote form also moves a path under a later local root onto the first one.
  return toLocal(toRemote(path));
}

bool PathMap::outside(std::string_view path) const {
  if (remote.empty() && local.empty()) return false;
  for (const auto& root : local)
    if (cutRoot(path, root)) return false;
  return true;
}

}  // namespace cuebolt::resolume
