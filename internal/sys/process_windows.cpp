#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/wide.h"
#include "sys/winpath.h"

namespace cuebolt::sys {

namespace {

HANDLE handleOf(std::uintptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::uintptr_t valueOf(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

std::string systemMessage(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

Error winError(const std::string& what, DWORD err) { return Error(what + ": " + systemMessage(err)); }

// A system handle closed at the end of its scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// An inheritable copy of a handle of this process; empty when h is none.
Handle inheritableCopy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    throw winError("DuplicateHandle", GetLastError());
  return Handle(dup);
}

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool isFile(const std::string& path) {
  DWORD a = GetFileAttributesW(utf8ToUtf16(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string systemFolder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = get(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return utf16ToUtf8(std::wstring_view(buf, n));
}

UINT windowsFolder(LPWSTR buf, UINT n) { return GetWindowsDirectoryW(buf, n); }
UINT system32Folder(LPWSTR buf, UINT n) { return GetSystemDirectoryW(buf, n); }

// Reads what a pipe holds now, without waiting for more. Into `into` go the first
// `keep` bytes; the rest is read and dropped, so that the writer never blocks on a
// full pipe. False once the pipe has ended (every writer gone, nothing left).
bool readWaiting(int fd, std::string& into, size_t keep, bool& got) {
  HANDLE h = osHandle(fd);
  DWORD avail = 0;
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return false;
  if (avail == 0) return true;
  char buf[16384];
  DWORD n = 0;
  if (!ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) return false;
  if (into.size() < keep) into.append(buf, std::min<size_t>(n, keep - into.size()));
  got = true;
  return true;
}

// The windows the system gives each thread that makes one, for its input method
// ("IME", and "MSCTFIME UI" for the text services): they are no part of the program
// and pass nothing on to it, so a close sent there asks no one.
bool isInputMethodWindow(HWND h) {
  wchar_t cls[32] = {};
  int n = GetClassNameW(h, cls, 32);
  std::wstring_view name(cls, n > 0 ? static_cast<size_t>(n) : 0);
  return name == L"IME" || name == L"MSCTFIME UI";
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

Fd openAppend(const std::string& path, unsigned) {
  // Only the right to append: every write through the handle, a child's included,
  // lands at the file's current end, whoever else writes to it.
  HANDLE h = CreateFileW(utf8ToUtf16(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fd();
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Fd();
  }
  return Fd(fd);
}

std::string describe(const ExitStatus& s) {
  // The large codes are NTSTATUS values (0xC0000005 for an access violation), read
  // in hexadecimal.
  if (s.code < 0) return fmt::format("exit status 0x{:08X}", static_cast<uint32_t>(s.code));
  return fmt::format("exit status {}", s.code);
}

std::string findExecutable(std::string_view name) {
  if (name.empty()) return {};
  std::string n(name);
  // Only programs CreateProcessW starts by itself: a batch file would run through
  // cmd.exe, whose rules for its command line differ from the ones used here.
  std::string lower = toLowerASCII(n);
  std::vector<std::string> names;
  if (endsWith(lower, ".exe") || endsWith(lower, ".com")) names.push_back(n);
  else names = {n + ".exe", n + ".com", n};
  if (n.find_first_of("\\/:") != std::string::npos) {
    for (auto& cand : names)
      if (isFile(cand)) return cand;
    return {};
  }
  // The system's own folders first, as Windows looks for a program, then PATH; the
  // current folder never (a file dropped there must not stand in for a tool).
  std::vector<std::string> dirs{systemFolder(system32Folder), systemFolder(windowsFolder)};
  for (auto& d : split(envVar("PATH"), ';')) dirs.push_back(trimSpace(d));
  for (auto& dir : dirs) {
    if (dir.empty()) continue;
    for (auto& cand : names) {
      std::string full = windowsJoin({dir, cand});
      if (isFile(full)) return full;
    }
  }
  return {};
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      process_(std::exchange(o.process_, 0)),
      job_(std::exchange(o.job_, 0)),
      ownGroup_(o.ownGroup_),
      reaped_(o.reaped_.load()),
      status_(o.status_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    process_ = std::exchange(o.process_, 0);
    job_ = std::exchange(o.job_, 0);
    ownGroup_ = o.ownGroup_;
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release(); }

// `flags` is the time to wait in milliseconds here, INFINITE included.
std::optional<ExitStatus> Child::reap(int flags) {
  if (reaped_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  DWORD r = WaitForSingleObject(handleOf(process_), static_cast<DWORD>(flags));
  if (r == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (r != WAIT_OBJECT_0 || !GetExitCodeProcess(handleOf(process_), &code)) {
    status_ = ExitStatus{1, 0};  // waiting failed without a status
  } else {
    status_ = ExitStatus{static_cast<int>(code), 0};
  }
  reaped_ = true;
  return status_;
}

ExitStatus Child::wait() { return *reap(static_cast<int>(INFINITE)); }

std::optional<ExitStatus> Child::waitFor(Clock::duration limit) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return reap(static_cast<int>(std::clamp<int64_t>(ms, 0, 0x7FFFFFFE)));
}

ExitStatus Child::wait(const Context& ctx) {
  if (reaped_ || pid_ <= 0) return wait();
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return wait();
  auto reg = ctx.onCancel([h = wake.get()] { SetEvent(h); });
  for (;;) {
    if (auto s = reap(0)) return *s;
    if (ctx.done()) {
      kill();
      wait();
      throw ctx.err();
    }
    HANDLE hs[2] = {handleOf(process_), wake.get()};
    WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  }
}

bool Child::signal(int sig) {
  // Windows has no signal from one process to another. A request to stop is asked the
  // way taskkill without /f asks: a close posted to each top-level window of the
  // child, where a program without a console hears of it. A child that has no window
  // (yet) cannot be asked: false, and the caller ends it with kill().
  if (pid_ <= 0 || reaped_ || (sig != SIGINT && sig != SIGTERM)) return false;
  // While the handle is held and the child runs, its id names no other process.
  if (WaitForSingleObject(handleOf(process_), 0) != WAIT_TIMEOUT) return false;
  struct Ask {
    DWORD pid;
    int asked = 0;
  } ask{static_cast<DWORD>(pid_)};
  EnumWindows(
      [](HWND h, LPARAM arg) -> BOOL {
        auto* a = reinterpret_cast<Ask*>(arg);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner != a->pid || isInputMethodWindow(h)) return TRUE;
        if (PostMessageW(h, WM_CLOSE, 0, 0)) ++a->asked;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ask));
  return ask.asked > 0;
}

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  // The exit code Windows gives a killed process: as a failure, never as success.
  constexpr UINT kKilled = 1;
  if (job_) TerminateJobObject(handleOf(job_), kKilled);
  TerminateProcess(handleOf(process_), kKilled);
}

void Child::release() {
  if (pid_ <= 0) return;
  // Closing the handles lets the process run on: a kill-on-close limit is lifted
  // first.
  if (job_) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    SetInformationJobObject(handleOf(job_), JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }
  if (process_) CloseHandle(handleOf(process_));
  if (job_) CloseHandle(handleOf(job_));
  process_ = 0;
  job_ = 0;
  pid_ = -1;
  out_.reset();
  err_.reset();
}

Child spawn(const SpawnOptions& opt) {
  if (opt.args.empty()) throw Error("không có chương trình để chạy");
  const std::string& prog = opt.args.front();
  std::string path = findExecutable(prog);
  if (path.empty()) throw Error(fmt::format("không tìm thấy chương trình {}", quote(prog)));
  if (opt.in.kind == Redirect::Kind::Pipe) throw Error("standard input cannot be a pipe");

  // The child's three standard handles, each an inheritable copy made for it alone;
  // all are closed here once the child has its own.
  Handle stdHandles[3];
  Fd readEnds[3];
  auto wire = [&](const Redirect& r, int target) {
    static constexpr DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    switch (r.kind) {
      case Redirect::Kind::Inherit:
        // A program without a console may hold no usable standard handle: the
        // child then gets none either.
        try {
          stdHandles[target] = inheritableCopy(GetStdHandle(kStd[target]));
        } catch (const Error&) {
        }
        break;
      case Redirect::Kind::Null: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        stdHandles[target] = Handle(CreateFileW(L"NUL", target == 0 ? GENERIC_READ : GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
        break;
      }
      case Redirect::Kind::Fd:
        stdHandles[target] = inheritableCopy(osHandle(r.fd));
        break;
      case Redirect::Kind::Pipe: {
        HANDLE rd = nullptr, wr = nullptr;
        if (!CreatePipe(&rd, &wr, nullptr, 0)) throw winError("CreatePipe", GetLastError());
        Handle writeEnd(wr);
        int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(rd), _O_RDONLY | _O_BINARY);
        if (fd < 0) {
          CloseHandle(rd);
          throw Error("pipe: no descriptor left");
        }
        readEnds[target].reset(fd);
        stdHandles[target] = inheritableCopy(writeEnd.get());
        break;
      }
    }
  };
  wire(opt.in, 0);
  wire(opt.out, 1);
  wire(opt.err, 2);

  // Exactly these handles are inherited, whatever else of this process is
  // inheritable at this moment.
  std::vector<HANDLE> inherit;
  for (auto& h : stdHandles)
    if (h) inherit.push_back(h.get());

  // A child with a group of its own is in a job object, so that kill() also ends
  // what it started in turn. A detached child is let go at once and needs none.
  bool ownGroup = opt.grouping != Grouping::Same;
  bool inJob = opt.grouping == Grouping::NewGroup;
  Handle job;
  if (inJob) {
    job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (job && opt.endsWithCaller) {
      // The job ends its processes when its last handle closes: ours, at the latest
      // when this process ends.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
      lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &lim, sizeof lim);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdHandles[0].get();
  si.StartupInfo.hStdOutput = stdHandles[1].get();
  si.StartupInfo.hStdError = stdHandles[2].get();
  WindowsStart start = windowsStartOf(opt.grouping, opt.window);
  if (start.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  // The program sees the path it was started from, as when a shell finds it.
  std::vector<std::string> args = opt.args;
  args.front() = path;
  std::wstring cmdline = utf8ToUtf16(windowsCommandLine(args));
  std::wstring app = utf8ToUtf16(path);
  PROCESS_INFORMATION pi{};
  HANDLE jobList[1] = {job.get()};
  // Started inside its job where the system can (Windows 10), so that it is never
  // outside it, not even while this process might end. Else started suspended and
  // put in the job before it runs: a caller that ends in between leaves it suspended.
  auto create = [&](bool bornInJob) -> bool {
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 2, 0, &attrSize))
      throw winError("InitializeProcThreadAttributeList", GetLastError());
    struct AttrsDone {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrsDone() { DeleteProcThreadAttributeList(a); }
    } attrsDone{attrs};
    if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      throw winError("UpdateProcThreadAttribute", GetLastError());
    if (bornInJob &&
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobList, sizeof jobList, nullptr, nullptr))
      return false;
    si.lpAttributeList = attrs;
    DWORD flags = start.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (job && !bornInJob) flags |= CREATE_SUSPENDED;
    const bool ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                                   nullptr, nullptr, &si.StartupInfo, &pi);
    si.lpAttributeList = nullptr;
    return ok;
  };
  bool bornInJob = job && create(true);
  if (!bornInJob && !create(false)) {
    DWORD err = GetLastError();
    throw Error(fmt::format("không chạy được {}: {}", quote(prog), systemMessage(err)));
  }
  Handle thread(pi.hThread);
  if (job && !bornInJob) {
    // Without a job (a system that refuses nesting) kill() reaches the child alone.
    if (!AssignProcessToJobObject(job.get(), pi.hProcess)) job.reset();
    ResumeThread(pi.hThread);
  }

  Child c;
  c.pid_ = static_cast<int>(pi.dwProcessId);
  c.process_ = valueOf(pi.hProcess);
  c.job_ = valueOf(job.release());
  c.ownGroup_ = ownGroup;
  c.out_ = std::move(readEnds[1]);
  c.err_ = std::move(readEnds[2]);
  return c;
}

void detach(std::vector<std::string> args) {
  SpawnOptions opt;
  opt.args = std::move(args);
  opt.grouping = Grouping::NewSession;
  opt.window = Window::Hidden;
  spawn(opt).release();
}

Output runOutput(const Context& ctx, SpawnOptions opt, size_t keepErr) {
  opt.in = Redirect::null();
  opt.out = Redirect::pipe();
  // A helper still running when this process ends (a node stopped or killed while it
  // waited for the answer) is not left behind.
  opt.endsWithCaller = true;
  opt.err = keepErr > 0 ? Redirect::pipe() : Redirect::null();
  Child child = spawn(opt);
  Fd out = child.takeStdout();
  Fd err = child.takeStderr();
  // Windows cannot wait on an anonymous pipe together with anything else, and a
  // blocking read would outlast the context whenever something still holds the
  // pipe's other end after the kill (a process Wine never ended, a handle lent
  // elsewhere). So both pipes are looked at every few milliseconds, between waits
  // for the context's end; the loop ends when both have ended, or with the context.
  Handle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto reg = ctx.onCancel([h = wake.get()] {
    if (h) SetEvent(h);
  });
  Output res;
  while ((out || err) && !ctx.done()) {
    bool got = false;
    if (out && !readWaiting(out.get(), res.out, SIZE_MAX, got)) out.reset();
    if (err && !readWaiting(err.get(), res.err, keepErr, got)) err.reset();
    if (got || !(out || err)) continue;
    if (wake) WaitForSingleObject(wake.get(), 10);
    else Sleep(10);
  }
  out.reset();
  err.reset();
  if (ctx.done()) {
    // The caller gets the context's error; the program is not left running.
    child.kill();
    child.wait();
    throw ctx.err();
  }
  res.status = child.wait(ctx);
  return res;
}

LineRead readLine(int fd, Clock::duration limit) {
  // An anonymous pipe has no waiting with a time limit: it is looked at every few
  // milliseconds instead (a line is read once, at a program's start).
  HANDLE h = osHandle(fd);
  auto until = Clock::now() + limit;
  std::string text;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return {LineRead::Kind::Eof, std::move(text)};
    if (avail == 0) {
      if (Clock::now() >= until) return {LineRead::Kind::Timeout, std::move(text)};
      Sleep(10);
      continue;
    }
    char c;
    DWORD n = 0;
    if (!ReadFile(h, &c, 1, &n, nullptr) || n == 0) return {LineRead::Kind::Eof, std::move(text)};
    if (c == '\n') return {LineRead::Kind::Line, std::move(text)};
    text += c;
  }
}

void releaseFreedMemory() {
  ::_heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

// Windows' heap already takes large blocks straight from the system and gives them
// back when they are freed: nothing to set.
void returnLargeBuffersAtOnce() {}

uint64_t heapInUse() {
  uint64_t used = 0;
  _HEAPINFO info{};
  while (::_heapwalk(&info) == _HEAPOK)
    if (info._useflag == _USEDENTRY) used += info._size;
  return used;
}

}  // namespace cuebolt::sys
