#pragma once
// Facts about the running process itself: its id, its threads and the local time as
// the system keeps it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace cuebolt::sys {

// The program's arguments after its own name, as UTF-8. Windows hands main() the
// arguments in the code page: they are read again from the wide command line.
std::vector<std::string> commandArgs(int argc, char** argv);

// The process's id.
int64_t processId();

// The local calendar time of t, and its offset from UTC in seconds (east positive).
std::tm localTime(std::time_t t);
long utcOffsetSeconds(std::time_t t);
// The UTC calendar time of t.
std::tm utcTime(std::time_t t);
// The whole of text read as a UTC time in a strptime format (%a %A %b %d %e %y %Y %H
// %M %S and plain characters); nothing when it does not match to its end.
std::optional<std::time_t> parseUtcTime(const std::string& text, const char* format);

// The number of threads the process runs now; 0 when the system cannot tell.
int threadCount();

// CPU time each thread of the process has used so far, in ticks of
// cpuTicksPerSecond(); empty when the system cannot tell.
struct ThreadTime {
  std::string id;
  std::string name;
  long long ticks = 0;
};
std::vector<ThreadTime> threadTimes();
long long cpuTicksPerSecond();

// The system's own summary of the process (Linux: /proc/self/status), for people.
std::string processSummary();

}  // namespace cuebolt::sys
