#include "node/common/source.h"

#include "sys/wide.h"

namespace cuebolt::node {

std::optional<int64_t> mtimeNs(const fs::path& path) {
  sys::FileInfo st = sys::fileInfo(sys::utf8FromPath(path));
  if (!st.exists()) return std::nullopt;
  return st.mtimeNs;
}

bool sameAsRecorded(int64_t size, int64_t mtimeNs, const FileSpec& f) {
  return size == f.size && (f.mtime == 0 || mtimeNs == f.mtime);
}

bool srcUnchanged(const fs::path& path, const FileSpec& f) {
  sys::FileInfo st = sys::linkInfo(sys::utf8FromPath(path));
  return st.isFile() && sameAsRecorded(st.size, st.mtimeNs, f);
}

OpenedSource openSource(const std::string& path, const FileSpec& f) {
  OpenedSource out;
  out.file = sys::openRegular(path, true);
  if (!out.file) {
    // Gone, or something other than a plain file in its place, is a change; a file
    // that is there and cannot be opened is not.
    out.changed = !sys::linkInfo(path).isFile();
    return out;
  }
  if (!sameAsRecorded(out.file->size, out.file->mtimeNs, f)) {
    out.file.reset();
    out.changed = true;
  }
  return out;
}

}  // namespace cuebolt::node
