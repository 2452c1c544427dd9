#include "node/jobs/expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "match/names.h"
#include "match/unicode.h"
#include "node/common/fsutil.h"
#include "sys/fileinfo.h"
#include "sys/wide.h"

namespace cuebolt::node {
namespace {

// The separators of the part of `path` after `base` ("\" counts as "/").
int depthBelow(const std::string& path, const std::string& base) {
  int n = 0;
  for (size_t i = std::min(base.size(), path.size()); i < path.size(); ++i)
    if (path[i] == '/' || path[i] == '\\') ++n;
  return n;
}

std::string baseOf(const std::string& path) { return match::baseName(path); }

// A note for a path that cannot be examined.
std::string cannotOpen(const std::string& path, int err) {
  std::system_error e(err, std::generic_category(), path);
  return fmt::format("{} (không mở được: {})", baseOf(path), explain(e));
}

struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  bool regular = false;
};

// The entries of a folder by name (byte order); unreadable entries are left out.
std::vector<Entry> listDir(const std::string& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(sys::pathFromUtf8(dir), fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    Entry e;
    e.name = sys::utf8FromPath(it->path().filename());
    e.path = sys::utf8FromPath(it->path());
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    e.dir = fs::is_directory(st);
    e.regular = fs::is_regular_file(st);
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Walks the tree under root (not entering folders refused by `enter`), calling
// `file` for every entry that is not a folder.
template <class Enter, class File>
void walk(const std::string& dir, const Enter& enter, const File& file) {
  for (auto& e : listDir(dir)) {
    if (e.dir) {
      if (enter(e)) walk(e.path, enter, file);
    } else {
      file(e);
    }
  }
}

std::string cleanPath(const std::string& p) {
  std::string c = sys::utf8FromPath(sys::pathFromUtf8(p).lexically_normal());
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Goes through the paths as typed, each cleaned as outside text is: a blank one is
// skipped, one with a control character gets a note, one that cannot be
// examined gets a note, a folder goes to `folder` and anything else, with what
// stat said of it, to `other`.
template <class Other, class Folder>
void eachPath(const std::vector<std::string>& paths, std::vector<std::string>& notes, const Other& other,
              const Folder& folder) {
  for (const auto& raw : paths) {
    if (hasControl(raw)) {
      notes.push_back(kControlInPath);
      continue;
    }
    std::string p = outsidePath(raw);
    if (p.empty()) continue;
    sys::FileInfo st = sys::fileInfo(p);
    if (!st.exists()) {
      notes.push_back(cannotOpen(p, st.err));
      continue;
    }
    if (st.isDir())
      folder(p);
    else
      other(p, st);
  }
}


// A path split at "/" and "\".
std::vector<std::string_view> partsOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The text with accents taken off its Latin letters but their case kept.
std::string withoutAccents(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeUTF8(s, i);
    if (c >= 0x300 && c <= 0x36F) continue;  // a combining mark
    if (char32_t letter = match::foldLetter(c)) {
      bool upper = match::lowerRune(c) != c;
      out += static_cast<char>(upper ? letter - ('a' - 'A') : letter);
      continue;
    }
    appendUTF8(out, c);
  }
  return out;
}

bool hasCombiningMark(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeUTF8(s, i);
    if (c >= 0x300 && c <= 0x36F) return true;
  }
  return false;
}

// Two different files whose paths share one key cannot both travel: receivers and
// the job's own file list tell files apart by that key (a Windows receiver would
// land them on one name). The one left out is named, from the first part of its
// path that differs, with the file kept and what makes them one name.
std::string sameKeyNote(const std::string& dropped, const std::string& kept) {
  auto a = partsOf(dropped), b = partsOf(kept);
  size_t same = 0;
  while (same + 1 < a.size() && same + 1 < b.size() && a[same] == b[same]) ++same;
  auto join = [&](const std::vector<std::string_view>& parts) {
    std::string out;
    for (size_t i = same; i < parts.size(); ++i) {
      if (!out.empty()) out += '/';
      out += parts[i];
    }
    return out;
  };
  std::string x = join(a), y = join(b);
  const char* why = "khi không phân biệt hoa/thường và dấu";
  if (match::equalFold(x, y))
    why = "khi không phân biệt hoa/thường";
  else if (withoutAccents(x) == withoutAccents(y))
    why = hasCombiningMark(x) != hasCombiningMark(y) ? "khi không phân biệt Unicode dựng sẵn/tổ hợp"
                                                     : "khi không phân biệt dấu";
  return fmt::format("{} (trùng tên với {} {})", x, y, why);
}

// The path keys of the files taken so far. A second path with a key already taken
// is left out: silently when it is the same file reached again (a folder and a
// file inside it both chosen), with a note when it is another file.
class KeyedFiles {
 public:
  explicit KeyedFiles(std::vector<std::string>& notes) : notes_(notes) {}
  bool take(const std::string& path) {
    auto [it, fresh] = kept_.emplace(match::pathKey(path), path);
    if (fresh) return true;
    if (!sameFile(path, it->second)) notes_.push_back(sameKeyNote(path, it->second));
    return false;
  }

 private:
  static bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(sys::pathFromUtf8(a), sys::pathFromUtf8(b), ec) && !ec;
  }
  std::vector<std::string>& notes_;
  std::map<std::string, std::string> kept_;
};

}  // namespace

bool junkName(std::string_view name) {
  if (startsWith(name, ".") || startsWith(name, "~$")) return true;
  std::string low = toLowerASCII(name);
  return endsWith(low, ".cbtpart") || endsWith(low, ".tmp") || low == "thumbs.db" || low == "desktop.ini";
}

bool mediaLess(const std::string& a, const std::string& b) {
  auto pa = match::prefixOf(a), pb = match::prefixOf(b);
  auto sa = pa.empty() ? match::folderSong(a) : match::song(pa);
  auto sb = pb.empty() ? match::folderSong(b) : match::song(pb);
  if (int c = match::comparePrefix(sa, sb); c != 0) return c < 0;
  if (pa.empty() != pb.empty()) return !pa.empty();
  if (int c = match::comparePrefix(pa, pb); c != 0) return c < 0;
  return match::lowerText(baseOf(a)) < match::lowerText(baseOf(b));
}

Expanded expandPaths(const std::vector<std::string>& paths) {
  Expanded out;
  std::vector<std::string> taken;
  KeyedFiles keys(out.notes);
  auto take = [&](const std::string& p) {
    if (keys.take(p)) taken.push_back(p);
  };
  eachPath(
      paths, out.notes,
      [&](const std::string& p, const sys::FileInfo&) {
        if (match::isMedia(p))
          take(p);
        else
          out.notes.push_back(baseOf(p) + " (không phải file media)");
      },
      [&](const std::string& p) {
        walk(
            p,
            [&](const Entry& e) { return !startsWith(e.name, ".") && depthBelow(e.path, p) <= 6; },
            [&](const Entry& e) {
              if (taken.size() < kMaxJobFiles && match::isMedia(e.name)) take(e.path);
            });
      });
  std::stable_sort(taken.begin(), taken.end(), mediaLess);
  if (taken.size() > kMaxJobFiles) taken.resize(kMaxJobFiles);
  out.files = std::move(taken);
  return out;
}

ExpandedCopy expandCopy(const std::vector<std::string>& paths, const std::string& root) {
  ExpandedCopy out;
  KeyedFiles keys(out.notes);
  auto relOf = [](const std::string& file, const std::string& base) -> std::string {
    auto rel = sys::utf8FromPath(sys::pathFromUtf8(file).parent_path().lexically_relative(sys::pathFromUtf8(base)));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.empty() || rel == "." || startsWith(rel, "..")) return "";
    return rel;
  };
  auto take = [&](const std::string& p, std::string rel) {
    if (out.files.size() >= kMaxJobFiles) return;
    if (!keys.take(p)) return;
    out.files.push_back({p, std::move(rel)});
  };
  eachPath(
      paths, out.notes,
      [&](const std::string& p, const sys::FileInfo& st) {
        if (st.isFile() && !junkName(baseOf(p))) take(p, root.empty() ? "" : relOf(p, root));
      },
      [&](const std::string& p) {
        std::string dir = cleanPath(p);
        std::string base = root.empty() ? sys::utf8FromPath(sys::pathFromUtf8(dir).parent_path()) : root;
        walk(
            dir,
            [&](const Entry& e) { return !startsWith(e.name, ".") && depthBelow(e.path, dir) <= 8; },
            [&](const Entry& e) {
              if (e.regular && !junkName(e.name)) take(e.path, relOf(e.path, base));
            });
      });
  if (out.files.size() >= kMaxJobFiles)
    out.notes.push_back(fmt::format("chỉ gửi {} file đầu tiên mỗi lần", kMaxJobFiles));
  std::stable_sort(out.files.begin(), out.files.end(), [](const CopyFile& a, const CopyFile& b) {
    if (a.rel != b.rel) return a.rel < b.rel;
    return mediaLess(a.path, b.path);
  });
  return out;
}

}  // namespace cuebolt::node
