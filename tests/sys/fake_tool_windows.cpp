#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_tool.h"

namespace cuebolt::faketool {

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The first process of the job this one runs in; 0 outside any job. Wine does not
// list the processes of the caller's own job: there a process in a job counts as
// its first (the tests' own process runs in none, so only a start that made a job
// for the tool puts it in one).
DWORD jobLeader() {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return 0;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids{};
  if (!QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) ||
      ids.list.NumberOfProcessIdsInList == 0)
    return GetCurrentProcessId();
  return static_cast<DWORD>(ids.list.ProcessIdList[0]);
}

bool holds(DWORD stream) {
  HANDLE h = GetStdHandle(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

std::string self(int, char**) {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  std::string path = n > 0 && n < 32768 ? utf8(buf) : std::string();
  if (path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".exe") == 0) path.resize(path.size() - 4);
  return path;
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  LocalFree(argv);
  return args;
}

std::string identity() {
  // Windows shows a process no list of the handles it inherited: the standard
  // streams it holds stand for them.
  std::string fds;
  const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i)
    if (holds(streams[i])) fds += (fds.empty() ? "" : ",") + std::to_string(i);
  std::ostringstream s;
  s << "pid " << GetCurrentProcessId() << " pgid " << jobLeader() << " sid 0 fds " << fds;
  return s.str();
}

void writeStd(int stream, const std::string& text) {
  HANDLE h = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  size_t off = 0;
  while (off < text.size()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data() + off, static_cast<DWORD>(text.size() - off), &n, nullptr) || n == 0) return;
    off += n;
  }
}

// The C runtime's descriptor 1 owns the system handle: closing it ends the output.
void closeStdout() { _close(1); }

void signalStart(const std::string& self) {
  std::ifstream in(std::filesystem::path(std::u8string(self.begin(), self.end())).concat(".start"),
                   std::ios::binary);
  std::string name;
  if (!(in >> name)) return;
  std::wstring wname(name.begin(), name.end());
  HANDLE s = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, wname.c_str());
  if (!s) return;
  ReleaseSemaphore(s, 1, nullptr);
  CloseHandle(s);
}

void hang(bool ignoreInterrupt) {
  if (ignoreInterrupt) SetConsoleCtrlHandler(nullptr, TRUE);
  for (;;) Sleep(INFINITE);
}

}  // namespace cuebolt::faketool
