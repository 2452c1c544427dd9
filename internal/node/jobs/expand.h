#pragma once
// Turning the paths an operator chose into the file list of a job: the media files
// for a replace job of the "drop" box, any files with their folder tree for a copy
// job of the "copy" box. Walks are bounded (hidden folders skipped, a depth limit,
// 2000 files), and every chosen path that gives nothing says why in a note, as does
// every file left out because its path differs from a file already taken only in
// case or accents (those would land on one name).
#include <string>
#include <string_view>
#include <vector>

namespace cuebolt::node {

inline constexpr size_t kMaxJobFiles = 2000;

// Whether a file is never sent or kept: a hidden name, an Office lock file, a
// partial download, a temporary file or a folder-view database.
bool junkName(std::string_view name);

// The order of media files: by song (the prefix's song, else the parent folder's),
// files with a number prefix before those without, by prefix, then by lower-cased
// base name.
bool mediaLess(const std::string& a, const std::string& b);

struct Expanded {
  std::vector<std::string> files;
  std::vector<std::string> notes;
};
// The media files of the chosen files and folders, in media order, at most 2000.
Expanded expandPaths(const std::vector<std::string>& paths);

struct CopyFile {
  std::string path;
  std::string rel;  // parent folder relative to the copy root, "/"-separated; "" for none
};
struct ExpandedCopy {
  std::vector<CopyFile> files;
  std::vector<std::string> notes;
};
// Every regular, non-junk file of the chosen files and folders with its relative
// folder; sorted by relative folder, then in media order; at most 2000. `root` (the
// cleaned copy root, or empty) is what relative folders start from; without one, a
// chosen folder's own name begins them.
ExpandedCopy expandCopy(const std::vector<std::string>& paths, const std::string& root);

}  // namespace cuebolt::node
