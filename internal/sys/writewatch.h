#pragma once
// Whether another program may still be writing a file. A writer that pauses (a
// recorder waiting for input, a copy stalled on a slow drive) leaves the file's size
// and time unchanged for as long as the pause lasts, so they cannot tell a pause from
// the end; only the system knows the file is still open.
//   Linux (writewatch_linux.cpp): inotify over the folders of a tree. A file written
//   to (IN_MODIFY) and not closed by a writer since (IN_CLOSE_WRITE) is still being
//   written; the close after the last write is the end. A file whose writing began
//   before its folder was watched, or whose events were lost to a queue overflow, is
//   not known to be written.
//   Windows (writewatch_windows.cpp): an open that denies other writers fails while
//   any program holds the file open for writing.
#include <memory>
#include <string>

namespace cuebolt::sys {

class WriteWatch {
 public:
  virtual ~WriteWatch() = default;
  // A watch with no folder yet.
  static std::unique_ptr<WriteWatch> create();
  // Watches one folder (not its subfolders: the caller adds each it walks into;
  // folders made inside a watched folder are added as their creation is seen).
  // Adding a folder again changes nothing; a folder that cannot be watched is left
  // out quietly.
  virtual void addFolder(const std::string& dir) = 0;
  // Takes in what happened since the last call, without waiting.
  virtual void drain() = 0;
  // Whether the file is held open for writing by some program, as far as can be told.
  virtual bool writing(const std::string& path) = 0;
};

}  // namespace cuebolt::sys
