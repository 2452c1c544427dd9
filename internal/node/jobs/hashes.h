#pragma once
// The origin's test that a job's source file is still the one the job was made
// from. The hash request, the hashing and the file-bytes endpoint all ask it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "node/common/records.h"

namespace cuebolt::node {

// False when the file cannot be examined or its size differs from the job's; true
// when the job recorded no modification time; else true only when the file's
// modification time (Unix nanoseconds) is exactly the recorded one.
bool srcUnchanged(const fs::path& path, const FileSpec& f);

// The modification time of a file in Unix nanoseconds; nullopt when it cannot be read.
std::optional<int64_t> mtimeNs(const fs::path& path);

}  // namespace cuebolt::node
