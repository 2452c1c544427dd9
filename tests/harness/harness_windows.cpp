#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cwctype>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "harness/harness_os.h"
#include "sys/process.h"
#include "sys/wide.h"

namespace cuebolt::test {

namespace os {

bool portFree(int port) {
  static const bool kStarted = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!kStarted) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  // Exclusive, as the node binds: a port some other socket holds in any way is taken.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return ok;
}

// Byte-range locks of the file: the system drops them when the process ends,
// however it ends.
bool lockPorts(int first, int count) {
  static const HANDLE kPortsFile = [] {
    auto path = fs::temp_directory_path() / "cuebolt-test-ports.lock";
    return CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  if (kPortsFile == INVALID_HANDLE_VALUE) return true;  // without the file the port checks alone must do
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(first);
  return LockFileEx(kPortsFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(count), 0,
                    &at) != 0;
}

// Windows hands out ports from 49152 up; Wine, the one the system beneath it does
// (from 32768 up on Linux). Ports below both are left to the tests.
int ephemeralLow() { return 32768; }

}  // namespace os

int openForReading(const fs::path& path) { return _wopen(path.wstring().c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
void closeFile(int fd) { _close(fd); }

const std::string_view kLineEnd = "\r\n";

void setModTime(const fs::path& p, fs::file_time_type t) {
  // FILETIME counts 100 ns steps from 1601; the system clock's epoch is 1970.
  constexpr int64_t kFrom1601 = 116444736000000000;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  const int64_t ticks =
      std::chrono::duration_cast<Ticks>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count() + kFrom1601;
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  // A folder opens only with backup semantics.
  HANDLE h = CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open " + p.string());
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "set time of " + p.string());
}

void setEnv(const std::string& name, const std::string& value) {
  _wputenv_s(sys::utf8ToUtf16(name).c_str(), sys::utf8ToUtf16(value).c_str());
}

void unsetEnv(const std::string& name) { _wputenv_s(sys::utf8ToUtf16(name).c_str(), L""); }

namespace {

// Paths the build wrote into the tests are the building machine's: Wine's drive Z:
// is its root.
std::string hostPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return p;
  std::string s = "Z:" + p;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// This process's environment with BOLTCUE_QUIET=1 and the extra variables, as the
// block CreateProcessW takes: sorted by name without regard to case.
std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "name=value"
  std::vector<std::wstring> drives;           // "=C:=C:\..." entries come first, as they are
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring kv(e);
      if (kv[0] == L'=') {
        drives.push_back(kv);
        continue;
      }
      auto eq = kv.find(L'=');
      if (eq != std::wstring::npos) vars[upper(kv.substr(0, eq))] = kv;
    }
    FreeEnvironmentStringsW(block);
  }
  auto set = [&](const std::string& k, const std::string& v) {
    auto name = sys::utf8ToUtf16(k);
    vars[upper(name)] = name + L"=" + sys::utf8ToUtf16(v);
  };
  set("BOLTCUE_QUIET", "1");
  for (auto& [k, v] : extra) set(k, v);
  std::wstring out;
  for (auto& d : drives) out += d + L'\0';
  for (auto& [k, kv] : vars) out += kv + L'\0';
  out += L'\0';
  return out;
}

HANDLE inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return dup;
}

HANDLE openForChild(const fs::path& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts a console program in a process group of its own (so a Ctrl+Break can be
// sent to it alone), its input from the null device, its output and errors to the
// files given; only those handles are inherited. The process handle, or throws.
HANDLE spawnWith(std::vector<std::string> args, const std::map<std::string, std::string>& env, const fs::path& out,
                 const fs::path& err, DWORD* pid) {
  args[0] = hostPath(args[0]);
  HANDLE in = openForChild("NUL", false);
  HANDLE o = openForChild(out, true);
  HANDLE e = err == out ? inheritable(o) : openForChild(err, true);
  std::vector<HANDLE> handles = {in, o, e};
  bool opened = std::none_of(handles.begin(), handles.end(),
                             [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrMem(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrMem.data());
  bool ready = opened && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
               UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = o;
  si.StartupInfo.hStdError = e;
  si.lpAttributeList = attrs;
  std::wstring cmdline = sys::utf8ToUtf16(sys::windowsCommandLine(args));
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  bool started = ready && CreateProcessW(sys::utf8ToUtf16(args[0]).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                         CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                             EXTENDED_STARTUPINFO_PRESENT,
                                         block.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD failure = GetLastError();
  if (ready) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : handles)
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!started)
    throw std::runtime_error("spawn " + args[0] + " failed: " + std::system_category().message(static_cast<int>(failure)));
  CloseHandle(pi.hThread);
  *pid = pi.dwProcessId;
  return pi.hProcess;
}

std::optional<int> waitProcess(HANDLE h, Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (WaitForSingleObject(h, static_cast<DWORD>(std::max<int64_t>(ms, 0))) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  return static_cast<int>(code);
}

// Ended from outside, as SIGKILL ends a process on Linux.
constexpr UINT kKilled = 137;

}  // namespace

struct NodeProcess::Running {
  HANDLE process = nullptr;
  ~Running() {
    if (process) CloseHandle(process);
  }
};

std::string programPath() { return hostPath(os::thisProgram()); }

bool killProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const bool ok = TerminateProcess(h, kKilled);
  CloseHandle(h);
  return ok;
}

int killedCode() { return static_cast<int>(kKilled); }

fs::path winePrefix() { throw std::runtime_error("a Windows build runs its nodes itself, not under Wine"); }

void stopWine() {}

bool NodeProcess::started() const { return running_ != nullptr; }

// The program has no console for a Ctrl+Break to reach.
bool NodeProcess::stopsFromPage() const { return true; }

void NodeProcess::spawn() {
  if (o_.wine) throw std::runtime_error("a Windows build runs its nodes itself, not under Wine");
  const std::string program = o_.program.empty() ? os::thisProgram() : o_.program;
  std::vector<std::string> args = {program, o_.role, "--dir", o_.dir.string()};
  if (o_.port) {
    args.push_back("--port");
    args.push_back(std::to_string(o_.port));
  }
  for (auto& a : o_.extraArgs) args.push_back(a);
  DWORD pid = 0;
  running_ = std::make_shared<Running>();
  running_->process = spawnWith(args, o_.env, outFile_, outFile_, &pid);
  pid_ = static_cast<pid_t>(pid);
}

// Every signal ends the process from outside, as SIGKILL does on Linux.
void NodeProcess::kill(int) { TerminateProcess(running_->process, kKilled); }

std::optional<int> NodeProcess::waitExit(Duration timeout) { return waitProcess(running_->process, timeout); }

RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     Duration timeout) {
  auto base = fs::temp_directory_path() / ("cbt-run-" + newId());
  fs::path outPath = base.string() + ".out", errPath = base.string() + ".err";
  DWORD pid = 0;
  HANDLE h = spawnWith(args, env, outPath, errPath, &pid);
  RunResult r;
  auto code = waitProcess(h, timeout);
  if (!code) {
    TerminateProcess(h, kKilled);
    waitProcess(h, 5s);
    r.code = -9;
  } else {
    r.code = *code;
  }
  CloseHandle(h);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

int64_t peakMemory(pid_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return -1;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  const bool ok = GetProcessMemoryInfo(h, &pmc, sizeof pmc);
  CloseHandle(h);
  return ok ? static_cast<int64_t>(pmc.PeakWorkingSetSize) : -1;
}

int threadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
}

namespace {

// A node's defaults fall back on folders of the user's profile (the media folder
// that copy jobs land in above all) and its settings on the roaming application
// data, so every test process runs with a profile of its own that goes away with
// it: tests never write into the profile of whoever runs them.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    fs::create_directories(home_->path() / "AppData" / "Roaming");
    setEnv("HOME", sys::utf8FromPath(home_->path()));
    setEnv("USERPROFILE", sys::utf8FromPath(home_->path()));
    setEnv("APPDATA", sys::utf8FromPath(home_->path() / "AppData" / "Roaming"));
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

}  // namespace

}  // namespace cuebolt::test
