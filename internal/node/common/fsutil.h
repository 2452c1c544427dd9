#pragma once
// Small file and name helpers shared by the receiving side and its neighbours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace cuebolt::node {

// A text usable as one file or folder name on every system the crew uses: the
// characters < > : " / \ | ? * and every control character become "_", white space is
// trimmed at both ends, trailing dots and blanks are removed, and an empty result
// becomes "file". Names that come from outside (a peer's job, an upload) pass here.
std::string safeName(std::string_view name);

// The one way text from outside (a page, a guest, a peer, a query) becomes a local
// path. Text with a control character is refused (Error 400): a NUL would cut the
// path the system opens short of the path a check examined. White space around the
// text is dropped and the path is cleaned by its names ("." and ".." resolved, no
// doubled or trailing "/"), so every later check looks at exactly the path that is
// then opened. Empty text gives an empty path.
std::string outsidePath(std::string_view text);

// The same for a name (a machine's name): refused with a control character (Error
// 400), trimmed of white space.
std::string outsideName(std::string_view text);

// The refusal texts of the two above.
inline constexpr const char* kControlInPath = "đường dẫn có ký tự điều khiển";
inline constexpr const char* kControlInName = "tên có ký tự điều khiển";

// The longest file name, in bytes, that the system gives a file of its own: room
// is left on the usual 255-byte limit for a partial-file suffix and a " (n)".
inline constexpr size_t kNameBytesMax = 230;

// The name cut to at most `limit` bytes at a character boundary, its extension kept
// (when the extension itself is short); shorter names are returned unchanged. A cut
// name ends its stem with the mark of cutStem, so that long names which differ
// only past the cut stay apart.
std::string fitName(std::string_view name, size_t limit = kNameBytesMax);

// A stem (a name without its extension) in at most `room` bytes: unchanged when it
// fits; else cut at a character boundary and followed by "~" and six hexadecimal
// digits of a hash of the whole stem. The same stem always gives the same text.
std::string cutStem(std::string_view stem, size_t room);

// Whether path lies inside root or is root itself, by the names alone (no file system
// access). An empty root holds nothing, and a path with a ".." component is never
// inside: such a path could climb out of the root after the first component.
bool isUnder(const fs::path& path, const fs::path& root);

// Whether path lies below root and every entry from below root down to path
// exists and is no symbolic link (lstat). A link already on disk would lead a path
// that looks inside root to somewhere else; root itself is the node's own setting.
bool linkFreeBelow(const fs::path& root, const fs::path& path);
// The same for a path that may not exist yet: the entries below root that exist
// are no links (what is missing will be made as a plain folder). When given,
// *allFolders tells whether every entry down to path is there and a folder.
bool noLinkBelow(const fs::path& root, const fs::path& path, bool* allFolders = nullptr);

// Why makeDirs stopped: the call that failed ("mkdir" or "stat"), on which path, and
// the system's error number.
struct DirFailure {
  const char* call;
  std::string path;
  int err;
};
// Makes dir and its missing parents with `mode` (the folders that exist stay as they
// are). Nothing when dir is a folder afterwards; the caller words the failure.
std::optional<DirFailure> makeDirs(const fs::path& dir, unsigned mode);

// The path is not empty, exists, is not a folder and has exactly `size` bytes.
bool fileOK(const fs::path& path, int64_t size);

// A byte count for people, in binary units: "1023 B", "1 KB", "1.5 MB", "1.00 GB".
std::string human(int64_t n);

// The hidden folder of the media folder where browser uploads wait.
fs::path stagingDir(const fs::path& mediaRoot);

// An error text for users, with a hint when the system refused access.
std::string explain(const std::exception& e);
std::string explain(const std::exception_ptr& e);

}  // namespace cuebolt::node
