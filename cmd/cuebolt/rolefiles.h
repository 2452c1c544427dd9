#pragma once
// The files through which the launcher, the supervisor and the worker meet in the
// configuration folder: run.json (the worker's port), worker.stopped (a clean stop)
// and the logs folder.
#include <cstdint>
#include <string>
#include <string_view>

namespace cuebolt::app {

// The port in run.json; 0 when the file is missing, unreadable or not an object
// with a numeric "port".
int runPort(const std::string& dir);

// Appends one line "YYYY-MM-DD HH:MM:SS message" (local time) to
// logs/supervisor.log, moving a file over 2 MiB aside to supervisor.log.1 first.
// Best effort: a line that cannot be written is dropped.
void supLog(const std::string& dir, std::string_view message);

// Renames a file larger than `limit` bytes to the same name with ".1" appended,
// replacing an older one; errors are ignored.
void rotateIfOver(const std::string& file, uintmax_t limit);

std::string logsDir(const std::string& dir);
// Makes the logs folder (0755) when it is missing; errors are ignored.
void makeLogsDir(const std::string& dir);
// Whether a file (or anything else) is there.
bool exists(const std::string& path);
std::string stoppedMarker(const std::string& dir);

}  // namespace cuebolt::app
