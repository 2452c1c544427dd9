/*
 * Cleans names and paths that come from outside, tests paths against a root folder, makes folders,
 * and words sizes and errors for people. The path checks build on each other: isUnder compares
 * cleaned component names without touching the disk, and linkFreeBelow and noLinkBelow call it
 * first, then look at the entries below the root one by one. No state is kept between calls, so an
 * answer about the disk holds only for the moment of the look.
 */
#include "node/common/fsutil.h"

#include <fmt/format.h>

#include <cerrno>

#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"

namespace cuebolt::node {

std::string safeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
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
  // White space goes first, then the loop takes dots and blanks in mixed order: "a. ." ends as
  // "a", while "..." ends empty and becomes "file".
  out = trimSpace(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "file";
  return out;
}

std::string outsidePath(std::string_view text) {
  // The check runs on the raw text: after trimming, a line feed at either end would be gone and
  // the text would pass.
  if (hasControl(text)) throw Error(kControlInPath, 400);
  std::string p = trimSpace(text);
  if (p.empty()) return p;
  // Through the system's own path form: on Windows the text is UTF-8, not the code
  // page a plain string would be read in, and "/" becomes "\\".
  fs::path q = sys::pathFromUtf8(p).lexically_normal();
  while (!q.has_filename() && q.has_relative_path()) q = q.parent_path();
  return sys::utf8FromPath(q);
}

std::string outsideName(std::string_view text) {
  if (hasControl(text)) throw Error(kControlInName, 400);
  return trimSpace(text);
}

std::string cutStem(std::string_view stem, size_t room) {
  if (stem.size() <= room) return std::string(stem);
  // FNV-1a of the whole stem: names cut to one beginning keep apart by their mark.
  uint32_t h = 2166136261u;
  for (unsigned char c : stem) h = (h ^ c) * 16777619u;
  // The low 24 bits give six digits, so the mark is always 7 bytes; unequal stems can still share
  // one.
  const std::string mark = fmt::format("~{:06x}", h & 0xFFFFFFu);
  if (room <= mark.size()) return mark.substr(0, room);
  // stem[keep] is the first byte dropped. When it is a continuation byte the cut falls inside a
  // character, and the loop moves back until that character is dropped whole.
  size_t keep = room - mark.size();
  // Back off to the start of a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return std::string(trimSpace(stem.substr(0, keep))) + mark;
}

std::string fitName(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
  // An extension over a quarter of the limit (57 bytes of 230) counts as part of the stem, so
  // limit - ext.size() cannot wrap below zero.
  if (ext.size() > limit / 4) ext = {};
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // A 300-byte name ending in ".mp4" has a 296-byte stem and room for 226: at most 219 bytes of
  // it, the 7-byte mark and the 4-byte extension make 230.
  return cutStem(stem, limit - ext.size()) + std::string(ext);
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
    auto s = sys::utf8FromPath(c);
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
  // hasDotDot sees the path as given, before partsOf cleans it, so "root/a/../b" is refused
  // although it cleans to a path inside.
  if (root.empty() || hasDotDot(path)) return false;
  auto r = partsOf(root);
  auto p = partsOf(path);
  if (r.absolute != p.absolute) return false;
  // A relative root that still climbs ("../x") cannot be compared by names alone.
  for (const auto& n : r.names)
    if (n == "..") return false;
  if (p.names.size() < r.names.size()) return false;
  // Whole names are compared, not text prefixes: "/media2/x" is not under "/media".
  for (size_t i = 0; i < r.names.size(); ++i)
    if (p.names[i] != r.names[i]) return false;
  return true;
}

bool linkFreeBelow(const fs::path& root, const fs::path& path) {
  if (root.empty() || !isUnder(path, root)) return false;
  const fs::path base = root.lexically_normal();
  const fs::path rel = path.lexically_normal().lexically_relative(base);
  fs::path cur = base;
  for (const auto& part : rel) {
    // For a path equal to root the relative path is ".", so nothing is looked at and the result is
    // true.
    if (part.empty() || part == ".") continue;
    cur /= part;
    sys::FileInfo f = sys::linkInfo(sys::utf8FromPath(cur));
    if (!f.exists() || f.isLink()) return false;
  }
  return true;
}

bool noLinkBelow(const fs::path& root, const fs::path& path, bool* allFolders) {
  // Set first, so that every early return, also the one for a missing entry, leaves it false.
  if (allFolders) *allFolders = false;
  if (root.empty() || !isUnder(path, root)) return false;
  const fs::path base = root.lexically_normal();
  fs::path cur = base;
  bool folders = true;
  for (const auto& part : path.lexically_normal().lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    sys::FileInfo f = sys::linkInfo(sys::utf8FromPath(cur));
    // The first missing entry ends the walk, as nothing can lie below it. Any other error, such as
    // refused access, leaves the entry unknown and counts as a no.
    if (!f.exists()) return f.err == ENOENT;
    if (f.isLink()) return false;
    folders = folders && f.isDir();
  }
  // The root itself is not looked at: only a path below it can be known whole here.
  if (allFolders) *allFolders = folders && cur != base;
  return true;
}

std::optional<DirFailure> makeDirs(const fs::path& dir, unsigned mode) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // A drive's root ("C:", "C:\\") is no folder to make.
    const std::string text = sys::utf8FromPath(cur);
    if (sys::fileInfo(text).isDir()) continue;
    // EEXIST is let through because another process may have made the folder since the look above.
    // If a plain file stands there, a later mkdir or the final check reports it.
    if (int err = sys::makeDir(text, mode); err != 0 && err != EEXIST) return DirFailure{"mkdir", text, err};
  }
  const std::string text = sys::utf8FromPath(dir);
  sys::FileInfo f = sys::fileInfo(text);
  if (!f.exists()) return DirFailure{"stat", text, f.err};
  if (!f.isDir()) return DirFailure{"mkdir", text, ENOTDIR};
  return std::nullopt;
}

bool fileOK(const fs::path& path, int64_t size) {
  if (path.empty()) return false;
  sys::FileInfo f = sys::fileInfo(sys::utf8FromPath(path));
  return f.exists() && !f.isDir() && f.size == size;
}

std::string human(int64_t n) {
  constexpr double kKib = 1024.0, kMib = kKib * 1024, kGib = kMib * 1024;
  if (n >= int64_t(1) << 30) return fmt::format("{:.2f} GB", double(n) / kGib);
  if (n >= int64_t(1) << 20) return fmt::format("{:.1f} MB", double(n) / kMib);
  if (n < 1024) return fmt::format("{} B", n);
  // Rounds to whole units, so 1536 bytes read "2 KB".
  return fmt::format("{:.0f} KB", double(n) / kKib);
}

fs::path stagingDir(const fs::path& mediaRoot) { return mediaRoot / ".Cuebolt-staging"; }


std::string explain(const std::exception& e) {
  std::string text = errorText(e);
  bool denied = false;
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    denied = se->code() == std::errc::permission_denied || se->code() == std::errc::operation_not_permitted;
  }
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    denied = denied || fe->code() == std::errc::permission_denied || fe->code() == std::errc::operation_not_permitted;
  }
  if (auto* err = dynamic_cast<const Error*>(&e); err && err->cause()) {
    try {
      std::rethrow_exception(err->cause());
    } catch (const std::exception& inner) {
      // explain adds to the plain text only when access was refused, so a difference means that
      // the cause, or a cause further down, was a refusal.
      denied = denied || explain(inner) != errorText(inner);
    } catch (...) {
    }
  }
  // Errors that carry only the system's text still say what happened.
  for (const char* word : {"Permission denied", "Operation not permitted", "Access is denied", "access denied"})
    denied = denied || text.find(word) != std::string::npos;
  if (!denied) return text;
  return text + " — hệ điều hành không cho Cuebolt mở file / thư mục này (kiểm tra quyền của thư mục)";
}

std::string explain(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return explain(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace cuebolt::node
