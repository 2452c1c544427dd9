#pragma once
// Windows path texts, worked on as text so that the same rules hold (and are tested)
// on every platform: the backslash separates, a forward slash counts as one too, a
// path may start with a drive ("C:") or a network volume ("\\server\share").
#include <initializer_list>
#include <string>
#include <string_view>

namespace cuebolt::sys {

// The normal form: separators made backslashes and repeats collapsed, "." dropped,
// ".." taking away the element before it (and dropped at a root), no trailing
// separator except the root's own. An empty relative remainder is "." ("" gives ".",
// a bare drive "Z:" gives "Z:."), so a drive written without its backslash never
// reads as that drive's root.
std::string windowsCleanPath(std::string_view path);

// The parts joined with one backslash between them, in normal form; empty parts are
// left out, and nothing at all gives "".
std::string windowsJoin(std::initializer_list<std::string_view> parts);

}  // namespace cuebolt::sys
