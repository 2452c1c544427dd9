/*
 * Opens a file, takes its size once at that moment, and serves exact reads at given offsets. Each
 * read moves the one stream position and then reads from it, so calls on the same Reader must not
 * overlap.
 */
#include "media/reader.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "sys/wide.h"

namespace cuebolt::media {

Reader::Reader(const std::string& path) : path_(path) {
  // This has to come before open: libstdc++ ignores the request once the file is open.
  buf_.pubsetbuf(nullptr, 0);
  errno = 0;
  // The path is UTF-8 text; on Windows a plain string would be read in the ANSI code page.
  if (!buf_.open(sys::pathFromUtf8(path), std::ios::in | std::ios::binary))
    throw Error("không mở được file " + path + ": " + std::strerror(errno ? errno : ENOENT));
  auto end = buf_.pubseekoff(0, std::ios::end, std::ios::in);
  if (end == std::streampos(-1)) throw Error("lỗi đọc file " + path_ + ": " + std::strerror(errno));
  size_ = static_cast<uint64_t>(static_cast<std::streamoff>(end));
}

void Reader::readAt(uint64_t off, size_t n, unsigned char* out) {
  errno = 0;
  if (buf_.pubseekpos(static_cast<std::streamoff>(off), std::ios::in) == std::streampos(-1))
    throw Error("lỗi đọc file " + path_ + ": " + std::strerror(errno ? errno : EINVAL));
  // Seeking past the end can succeed, so an offset beyond the file shows up here as a short read.
  auto got = buf_.sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  if (got != static_cast<std::streamsize>(n))
    throw Error("lỗi đọc file " + path_ + ": " +
                (errno ? std::strerror(errno) : "hết file giữa chừng"));
}

}  // namespace cuebolt::media
