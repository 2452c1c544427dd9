/*
 * Cleans text into file names, compares paths component by component, checks a file's size and
 * formats byte counts. The functions keep no state, and only fileOK touches the file system.
 * isUnder rejects ".." first, then compares the names partsOf yields for both paths.
 */
#include "node/fsutil.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <vector>

#include "base/text.h"

namespace cuebolt::node {

std::string safeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // The loop has no step of its own: decodeUTF8 moves i past the character it reads.
    char32_t c = decodeUTF8(name, i);
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        out += '_';
        continue;
      default:
        break;
    }
    if (c < 32) {
      out += '_';
      continue;
    }
    appendUTF8(out, c);
  }
  // " clip. . " is trimmed to "clip. .", then loses its tail and ends as "clip". A name of dots
  // only, such as "..", ends empty and becomes "file".
  out = trimSpace(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "file";
  return out;
}

namespace {

// The components of a path after lexical cleaning; false when a ".." is left that
// cleaning cannot take away (it would climb above the start).
struct Parts {
  bool absolute = false;
  std::vector<std::string> names;
};

Parts partsOf(const fs::path& p) {
  Parts out;
  out.absolute = p.is_absolute();
  for (const auto& c : p.lexically_normal().relative_path()) {
    auto s = c.string();
    // A trailing slash yields an empty last component; dropping it makes "/a/b/" equal "/a/b".
    if (s.empty() || s == ".") continue;
    out.names.push_back(s);
  }
  return out;
}

bool hasDotDot(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

}  // namespace

bool isUnder(const fs::path& path, const fs::path& root) {
  // The raw path is tested because partsOf would fold "/m/x/../y" into "/m/y" and hide the "..".
  if (root.empty() || hasDotDot(path)) return false;
  auto r = partsOf(root);
  auto p = partsOf(path);
  if (r.absolute != p.absolute) return false;
  // A relative root that still climbs ("../x") cannot be compared by names alone.
  for (const auto& n : r.names)
    if (n == "..") return false;
  // Also keeps the index below within p.names.
  if (p.names.size() < r.names.size()) return false;
  // Whole names are compared, so "/media/set2" is not inside "/media/set" as a text prefix test
  // would say.
  for (size_t i = 0; i < r.names.size(); ++i)
    if (p.names[i] != r.names[i]) return false;
  return true;
}

bool fileOK(const fs::path& path, int64_t size) {
  if (path.empty()) return false;
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && st.st_size == size;
}

std::string human(int64_t n) {
  constexpr double kib = 1024.0, mib = kib * 1024, gib = mib * 1024;
  // The unit is chosen before rounding: 1048575 bytes prints as "1024 KB".
  if (n >= int64_t(1) << 30) return fmt::format("{:.2f} GB", double(n) / gib);
  if (n >= int64_t(1) << 20) return fmt::format("{:.1f} MB", double(n) / mib);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", double(n) / kib);
}

fs::path stagingDir(const fs::path& mediaRoot) { return mediaRoot / ".Cuebolt-staging"; }

}  // namespace cuebolt::node
