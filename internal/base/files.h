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

// A file kept open for appending, for a log written a line at a time and synced
// often: opening and closing it for every line and every sync cost more than the
// writes. A failed write leaves it open: the next append goes to the end again,
// after whatever part of the failed one landed. Once the file is replaced or
// removed by name, the object must go: a new one opens the new file. One append
// and one syncData may run at once on two threads (a sync covers what was appended
// before it began); two appends may not.
class AppendFile {
 public:
  // Opens path for appending; when missing, makes it as appendFile does (exactly
  // `mode`, its folder synced so the name lasts). Throws Error.
  AppendFile(const fs::path& path, unsigned mode = 0644);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all of data at the end of the file, without waiting for the drive. Throws Error.
  void append(std::string_view data);
  // Returns once what was appended before the call is on the drive (fdatasync).
  // Throws Error.
  void syncData();

 private:
  fs::path path_;
  std::intptr_t h_;  // the descriptor (POSIX) or handle (Windows)
};

// Reads up to n bytes of the open file fd at offset, as pread does, retrying when a
// signal interrupts it: the bytes read, 0 at the end, -1 on failure.
int64_t readAt(int fd, char* buf, size_t n, int64_t offset);

// Reads a whole file; throws Error when it cannot.
std::string readFile(const fs::path& path);

// Unix time now, in milliseconds and nanoseconds.
int64_t nowMs();
int64_t nowNs();

}  // namespace cuebolt
