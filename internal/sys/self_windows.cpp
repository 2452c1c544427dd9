/*
 * Answers the same questions about the process through the Win32 API and the Microsoft C runtime.
 * Thread count and thread times both start from a fresh system snapshot filtered to this process,
 * so two calls may see different threads. Where a system call fails, the affected part is left out
 * of the result and no error is raised.
 */
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "sys/self.h"
#include "sys/wide.h"

namespace cuebolt::sys {

namespace {

// Joins the two 32-bit halves of a FILETIME: high 1 and low 5 give 4294967301 units of 100 ns.
long long hundredNs(FILETIME t) {
  return static_cast<long long>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// The ids of this process's threads.
std::vector<DWORD> ownThreads() {
  std::vector<DWORD> out;
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 e{};
  // Thread32First fails unless the structure's size is set beforehand.
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (bool more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) out.push_back(e.th32ThreadID);
  CloseHandle(snap);
  return out;
}

}  // namespace

std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Without the wide command line, the code-page arguments are better than none.
  if (!wide) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(utf16ToUtf8(wide[i]));
  // CommandLineToArgvW returns the array and its strings as one block, so a single LocalFree
  // releases all of it, after the strings are converted.
  LocalFree(wide);
  return out;
}

int64_t processId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

long utcOffsetSeconds(std::time_t t) {
  std::tm local = localTime(t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  // Both read as local time by mktime: their difference is the zone's offset at t,
  // summer time included through the local side's own flag.
  utc.tm_isdst = local.tm_isdst;
  // At UTC+2, 14:00 local against 12:00 UTC gives 7200.
  return static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::optional<std::time_t> parseUtcTime(const std::string& text, const char* format) {
  // The C runtime has no strptime: the standard library's reader, in the classic
  // locale, knows the same fields. "%e" is "%d" there, which also takes a space.
  std::string f(format);
  for (size_t i = 0; (i = f.find("%e", i)) != std::string::npos;) f.replace(i, 2, "%d");
  std::tm tm{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, f.c_str());
  if (in.fail()) return std::nullopt;
  // Text left after the last field is refused, as the Linux side does.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::time_t t = _mkgmtime(&tm);
  // _mkgmtime reports a time it cannot represent as -1.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

int threadCount() { return static_cast<int>(ownThreads().size()); }

std::vector<ThreadTime> threadTimes() {
  std::vector<ThreadTime> out;
  for (DWORD id : ownThreads()) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    // A thread that ended since the snapshot can no longer be opened and is left out, so the list
    // may be shorter than threadCount().
    if (!h) continue;
    FILETIME created, ended, kernel, user;
    if (GetThreadTimes(h, &created, &ended, &kernel, &user))
      out.push_back({std::to_string(id), "", hundredNs(kernel) + hundredNs(user)});
    CloseHandle(h);
  }
  return out;
}

// Matches the 100 ns units of hundredNs(): 25000000 ticks are 2.5 seconds.
long long cpuTicksPerSecond() { return 10000000; }

std::string processSummary() {
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  std::string out = fmt::format("Pid:\t{}\nThreads:\t{}\n", GetCurrentProcessId(), threadCount());
  if (GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m))
    out += fmt::format("WorkingSet:\t{} kB\nPeakWorkingSet:\t{} kB\nPagefileUsage:\t{} kB\n", m.WorkingSetSize / 1024,
                       m.PeakWorkingSetSize / 1024, m.PagefileUsage / 1024);
  return out;
}

}  // namespace cuebolt::sys
