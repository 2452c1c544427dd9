#pragma once
// Child processes. Every child is started from an argument list, never through a
// shell, and inherits nothing beyond its three standard streams: the program's own
// sockets cannot leak into a browser or a picker that outlives it.
//
// Linux: posix_spawn; a Child owns a pidfd, so signals never reach a recycled process
// id. Windows: CreateProcessW with the argument list made into one command line
// (windowsCommandLine), the standard handles as the only inherited ones, and each
// child of its own group in a job object, so that kill() reaches what it started.
// Signalling (kill, interrupt) may run on another thread while one thread waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace cuebolt::sys {

// An owned file descriptor, closed on destruction. On Windows a C runtime descriptor,
// which owns the system handle below it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file for appending (created with `mode` when missing); empty Fd on failure.
Fd openAppend(const std::string& path, unsigned mode = 0644);

// Where one standard stream of a child goes.
struct Redirect {
  enum class Kind { Null, Inherit, Fd, Pipe };
  Kind kind = Kind::Null;
  int fd = -1;

  static Redirect null() { return {}; }
  static Redirect inherit() { return {Kind::Inherit, -1}; }
  // A descriptor of the caller, borrowed until spawn() returns.
  static Redirect to(int fd) { return {Kind::Fd, fd}; }
  // A pipe whose reading end the Child hands out (standard output and error only).
  static Redirect pipe() { return {Kind::Pipe, -1}; }
};

// How a child shows itself where every console program gets a window of its own
// (Windows). Linux has no such thing and ignores it.
enum class Window {
  Default,    // as the program asks (Explorer, the desktop window program)
  Hidden,     // no console window, main window hidden (reg, the worker, rundll32)
  NoConsole,  // no console window, its own windows shown (PowerShell's dialogs)
  Detached,   // no console of its own at all (a browser)
};

enum class Grouping {
  Same,        // stays in the caller's process group
  NewGroup,    // a process group of its own: a terminal's Ctrl-C does not reach it
  NewSession,  // a session of its own, no controlling terminal: fully detached
};

struct SpawnOptions {
  // args[0] is the program: a path when it holds a "/", else a name looked up on PATH;
  // the child gets the full path as its argv[0].
  std::vector<std::string> args;
  Redirect in = Redirect::null();
  Redirect out = Redirect::null();
  Redirect err = Redirect::null();
  Grouping grouping = Grouping::NewGroup;
  Window window = Window::Default;
  // Windows, for a child in a group of its own: it (and what it started) ends when
  // this process ends, also when this process is killed, unless released first. For
  // helpers whose answer only this process reads (runOutput's).
  bool endsWithCaller = false;
};

// The creation flags and window setting CreateProcessW gets for a grouping and a
// window kind. NewSession, with Hidden, is the fully detached start.
struct WindowsStart {
  uint32_t flags = 0;       // CREATE_NEW_PROCESS_GROUP, DETACHED_PROCESS, CREATE_NO_WINDOW
  bool hideWindow = false;  // the main window starts hidden (SW_HIDE)
};
WindowsStart windowsStartOf(Grouping grouping, Window window);

// One argument as the command line of a Windows program must hold it so that the
// program's parser (CommandLineToArgvW and the C runtime) gives it back unchanged:
// an empty argument or one holding white space or a double quote is put in double
// quotes, an inner double quote is escaped with a backslash, and the backslashes in
// front of an escaped or the closing quote are doubled.
std::string windowsQuoteArg(std::string_view arg);
// The argument list as one command line: the quoted arguments, one space between.
std::string windowsCommandLine(const std::vector<std::string>& args);

// How a child ended. `code` is the exit code, or -1 when a signal ended it. A Windows
// exit code is 32 bits without sign: the larger ones (an NTSTATUS) read negative.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool success() const { return code == 0; }
};

// The text Go-style callers print for a status: "exit status 2", "signal: killed".
std::string describe(const ExitStatus& s);

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child neither waited for nor released is released: it keeps running.
  ~Child();

  int pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Reading ends of the pipes asked for with Redirect::pipe().
  Fd takeStdout() { return std::move(out_); }
  Fd takeStderr() { return std::move(err_); }

  // One thread at a time may wait; signal() and kill() may come from any thread.
  // Blocks until the child ends.
  ExitStatus wait();
  // Waits at most `limit`; nothing when the child still runs.
  std::optional<ExitStatus> waitFor(Clock::duration limit);
  // Waits until the child ends or ctx ends; on ctx's end the child (and its group)
  // is killed and reaped, and ctx's error is thrown.
  ExitStatus wait(const Context& ctx);

  // Sends a signal to the child; false when it has already ended. Windows has no
  // signals: SIGINT and SIGTERM become a close posted to the child's top-level
  // windows, as taskkill without /f sends; false when it has none (yet) or for any
  // other signal (kill() still works).
  bool signal(int sig);
  // Kills the child, and every process of its group when it leads one.
  void kill();

  // Lets the child run on without anyone waiting; it is reaped in the background of
  // later spawns, so no zombie stays for long.
  void release();

 private:
  friend Child spawn(const SpawnOptions& opt);
  std::optional<ExitStatus> reap(int flags);

  int pid_ = -1;
  Fd pidfd_;                  // Linux
  // Windows only (Linux builds leave them untouched): the process handle, and the job
  // object of a child with its own group.
  [[maybe_unused]] std::uintptr_t process_ = 0;
  [[maybe_unused]] std::uintptr_t job_ = 0;
  bool ownGroup_ = false;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
  Fd out_, err_;
};

// Starts a child; throws Error when it cannot be started (missing program included).
Child spawn(const SpawnOptions& opt);

// Starts a program in a session of its own (Windows: a new process group with no
// console, its window hidden) with its streams on the null device and returns
// without waiting for it.
void detach(std::vector<std::string> args);

// Starts this program itself (Exe) with the given arguments, detached as above.
void detachSelf(const std::vector<std::string>& args);

// The full path of an executable file named `name` on PATH; empty when none.
std::string findExecutable(std::string_view name);

// Hands memory the process has freed back to the system. Freed memory otherwise
// stays with the thread arena that held it, so large short-lived buffers on many
// serving threads add up in the process's resident size.
void releaseFreedMemory();

// Makes large buffers (a request body, a parsed document) go back to the system
// as soon as they are freed. Left to itself the allocator raises that size after
// the first large buffer is freed, and later ones are carved from the arenas of
// the many serving threads, where they stay after use: a burst of large bodies
// then left the worker hundreds of MiB larger.
void returnLargeBuffersAtOnce();

// Bytes of heap the program holds now (allocated and not yet freed).
uint64_t heapInUse();

// Runs a program to its end and collects its standard output, and the first
// `keepErr` bytes of its standard error (the rest, and all of it by default, is
// discarded). When ctx ends first the program is killed and ctx's error thrown.
struct Output {
  std::string out;
  std::string err;
  ExitStatus status;
};
Output runOutput(const Context& ctx, std::vector<std::string> args, size_t keepErr = 0);
// As above with the child's start settings (its standard streams are set here).
Output runOutput(const Context& ctx, SpawnOptions opt, size_t keepErr = 0);

// Runs a program with no window (Window::Hidden, standard streams on the null
// device) and waits for its end. Throws Error when it cannot be started.
ExitStatus runHidden(std::vector<std::string> args);

// Reads one line (without its line end) from a descriptor, waiting at most
// `limit` in all. Eof when the output ended before a line end (the partial text is
// still returned); Timeout when nothing complete came in time.
struct LineRead {
  enum class Kind { Line, Eof, Timeout } kind;
  std::string text;
};
LineRead readLine(int fd, Clock::duration limit);

}  // namespace cuebolt::sys
