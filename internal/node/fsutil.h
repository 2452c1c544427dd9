#pragma once
// Small file and name helpers shared by the receiving side and its neighbours.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"

namespace cuebolt::node {

// A text usable as one file or folder name on every system the crew uses: the
// characters < > : " / \ | ? * and every control character become "_", white space is
// trimmed at both ends, trailing dots and blanks are removed, and an empty result
// becomes "file". Names that come from outside (a peer's job, an upload) pass here.
std::string safeName(std::string_view name);

// Whether path lies inside root or is root itself, by the names alone (no file system
// access). An empty root holds nothing, and a path with a ".." component is never
// inside: such a path could climb out of the root after the first component.
bool isUnder(const fs::path& path, const fs::path& root);

// The path is not empty, exists, is not a folder and has exactly `size` bytes.
bool fileOK(const fs::path& path, int64_t size);

// A byte count for people, in binary units: "1023 B", "1 KB", "1.5 MB", "1.00 GB".
std::string human(int64_t n);

// The hidden folder of the media folder where browser uploads wait.
fs::path stagingDir(const fs::path& mediaRoot);

}  // namespace cuebolt::node
