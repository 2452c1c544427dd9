#pragma once
// The path map between this machine and the Resolume machine. When the media folder
// is a network share, this machine sees it under one or more roots (a mapped drive,
// a UNC path) while Resolume sees it under its own root; paths are moved between
// the two by cutting the root off and joining the rest onto the other root, in the
// other root's separator style.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuebolt::resolume {

struct PathMap {
  std::vector<std::string> local;  // the share's roots as this machine sees them
  std::string remote;              // the same folder on the Resolume machine; empty: no mapping

  // This machine's path → Resolume's; unchanged without a mapping or outside the roots.
  std::string toRemote(std::string_view path) const;
  // Resolume's path → this machine's (first local root); unchanged when not under remote.
  std::string toLocal(std::string_view path) const;
  // a and b name the same file once both are written in Resolume's form.
  bool samePath(std::string_view a, std::string_view b) const;
  // The path in this machine's form, whichever side it was written for.
  std::string canon(std::string_view path) const;
  // The path lies outside every local root (false when there is no mapping at all).
  bool outside(std::string_view path) const;
};

// The components of path below root; nullopt when root has no component, path is
// shorter, exactly one of them is a UNC path, a root component differs under name
// folding, or the path climbs with a ".." component (such a path is never taken as
// lying inside a share).
std::optional<std::vector<std::string>> cutRoot(std::string_view path, std::string_view root);

// root + parts, with "\" when root holds a "\" or is a drive ("C:…"), else "/".
std::string joinStyle(std::string_view root, const std::vector<std::string>& parts);

}  // namespace cuebolt::resolume
