#pragma once
// The origin's test that a job's source file is still the one the job was made
// from. The hash request, the hashing, the local copy and the file-bytes endpoint
// all ask it.
//
// A source is never followed through a symbolic link: a file swapped for a link to
// another file of the same size and time (the system's password list) would
// otherwise pass every test made by name and be served. Where a source is read, the
// file is opened without following a link in its place, and the open file itself
// is compared with the job's record.
#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "node/common/records.h"
#include "sys/fileinfo.h"

namespace cuebolt::node {

// False when the entry at path cannot be examined, is not a plain file (a link is
// not), or its size differs from the job's; true when the job recorded no
// modification time; else true only when the file's modification time (Unix
// nanoseconds) is exactly the recorded one.
bool srcUnchanged(const fs::path& path, const FileSpec& f);

// Whether an open file's size and time are the job's record, as for srcUnchanged.
bool sameAsRecorded(int64_t size, int64_t mtimeNs, const FileSpec& f);

// A job's source opened for reading (a link in its place is not followed), checked
// against the record: `file` when it is the job's file; else `changed` tells a file
// that is gone or differs (a link included) from one that cannot be opened.
struct OpenedSource {
  std::optional<sys::OpenFile> file;
  bool changed = false;
};
OpenedSource openSource(const std::string& path, const FileSpec& f);

// The modification time of a file in Unix nanoseconds; nullopt when it cannot be read.
std::optional<int64_t> mtimeNs(const fs::path& path);

}  // namespace cuebolt::node
