#pragma once
// The temporary files of writeFileAtomic (base/files.h): each write has one of its
// own, "<name>.tmp-<random>", so writers never meet in one; a process that ends in
// the middle of a write leaves it behind. A failed rename is "lưu <name>: <reason>".
#include <filesystem>

namespace cuebolt {

// Removes the temporaries left beside `path` (and the plain "<name>.tmp" of older
// builds). For the one owner of the file, before it writes.
void removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace cuebolt
