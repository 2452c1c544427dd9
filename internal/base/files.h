#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace cuebolt {

namespace fs = std::filesystem;

// Writes a file that must never be seen half-written: a temporary file beside it,
// the data, fsync, rename over the old one, fsync of the folder. Throws Error.
void writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Appends data to a file without waiting for the drive; when the call made the file
// (with `mode`), its folder is synced, so the name lasts too. Several appends can then
// share one syncFileData. Throws Error; a failed call may leave part of the data at
// the end of the file.
void appendFile(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Returns once the file's data is on the drive (fdatasync); a file that is gone has
// nothing to wait for. Throws Error.
void syncFileData(const fs::path& path);

// Reads up to n bytes of the open file fd at offset, as pread does, retrying when a
// signal interrupts it: the bytes read, 0 at the end, -1 on failure.
int64_t readAt(int fd, char* buf, size_t n, int64_t offset);

// Reads a whole file; throws Error when it cannot.
std::string readFile(const fs::path& path);

// Unix time now, in milliseconds and nanoseconds.
int64_t nowMs();
int64_t nowNs();

}  // namespace cuebolt
