/*
 * Starts programs with posix_spawn and follows them by pidfd until they are reaped or let go.
 * spawn() resolves the program, wires its streams and hands back a Child; the waiting methods all
 * end in reap(), which stores the status so that later calls return it without asking the kernel
 * again. Two process-wide locks matter: one guards the list of released pidfds that later spawns
 * sweep, the other keeps a group kill and a reap apart. Where a wait must also heed a Context, an
 * eventfd written by its cancel callback wakes the poll. The functions at the end read and tune
 * the C library's allocator.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <fmt/format.h>

#include "base/error.h"
#include "base/locks.h"
#include "base/text.h"

extern char** environ;

namespace cuebolt::sys {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// The old descriptor is closed first, so `fd` must not be the one already held: its number would
// be kept after the close.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd openAppend(const std::string& path, unsigned mode) {
  return Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
}

std::string describe(const ExitStatus& s) {
  if (s.signal != 0) {
    const char* name = ::strsignal(s.signal);
    return "signal: " + (name ? toLowerASCII(name) : std::to_string(s.signal));
  }
  return fmt::format("exit status {}", s.code);
}

namespace {

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A child that SIGKILL ended gives code -1 and signal 9, so success() is false and describe()
// prints "signal: killed".
ExitStatus statusOf(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED) {
    s.code = si.si_status;
  } else {
    s.code = -1;
    s.signal = si.si_status;
  }
  return s;
}

// Children let go with release(). Each later spawn reaps those that ended, by their
// own pidfd, so no other child's status is ever taken by mistake.
struct Released {
  Mutex mu;
  std::vector<Fd> fds CUEBOLT_GUARDED_BY(mu);
};

Released& released() {
  static Released r;
  return r;
}

void reapReleased() {
  auto& r = released();
  MutexLock lk(r.mu);
  std::erase_if(r.fds, [](const Fd& fd) {
    // Must start zeroed: with WNOHANG, waitid also returns 0 when the child still runs, and then
    // si_pid staying 0 is what keeps the entry in the list. ECHILD means there is nothing left to
    // reap, so that entry is dropped too.
    siginfo_t si{};
    if (::waitid(P_PIDFD, fd.get(), &si, WEXITED | WNOHANG) != 0) return errno == ECHILD;
    return si.si_pid != 0;
  });
}

// Guards kill(-pgid) against the group's leader being reaped at the same moment.
Mutex& reapMutex() {
  static Mutex m;
  return m;
}

Error sysError(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

std::string findExecutable(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // An empty entry in PATH ("/bin::/usr/bin") stands for the current directory, as in a shell.
  for (auto& dir : split(dirs, ':')) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return {};
}

// The source's pid_ becomes -1, which turns its later release() into a no-op; otherwise two
// objects would act on one child. A move takes no lock, so no other thread may be signalling
// either object meanwhile.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      ownGroup_(o.ownGroup_),
      reaped_(o.reaped_.load()),
      status_(o.status_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// The child held so far is let go, not killed: its pidfd goes to the released list before the new
// one is taken over.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    ownGroup_ = o.ownGroup_;
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release(); }

// `flags` is 0 to block or WNOHANG to look once; nothing is returned only in the second case,
// which is why wait() may dereference the result unchecked. An object without a child yields the
// default status, code -1.
std::optional<ExitStatus> Child::reap(int flags) {
  if (reaped_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  siginfo_t si{};
  // Find out first without reaping, so that the group kill below never races with
  // the leader's id going free.
  while (::waitid(P_PIDFD, pidfd_.get(), &si, WEXITED | WNOWAIT | flags) != 0) {
    if (errno == EINTR) continue;
    MutexLock lk(reapMutex());
    status_ = ExitStatus{1, 0};  // waiting failed without a status
    reaped_ = true;
    return status_;
  }
  if (si.si_pid == 0) return std::nullopt;
  // The child is a zombie here, so its id is still taken and the second waitid returns at once.
  // Reaping and setting reaped_ under one lock means kill() sees either an id still held or
  // reaped_ set.
  MutexLock lk(reapMutex());
  siginfo_t done{};
  while (::waitid(P_PIDFD, pidfd_.get(), &done, WEXITED) != 0 && errno == EINTR) {
  }
  status_ = statusOf(si);
  reaped_ = true;
  return status_;
}

ExitStatus Child::wait() { return *reap(0); }

std::optional<ExitStatus> Child::waitFor(Clock::duration limit) {
  if (reaped_ || pid_ <= 0) return reap(0);
  auto until = Clock::now() + limit;
  for (;;) {
    if (auto s = reap(WNOHANG)) return s;
    // Rounds down, so the poll below adds 1 ms: with 5.7 ms left it waits 6 instead of waking
    // early. Less than 1 ms left counts as expired. The cap keeps the value within int, and a
    // longer limit just goes round the loop again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
  }
}

ExitStatus Child::wait(const Context& ctx) {
  if (reaped_ || pid_ <= 0) return *reap(0);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return wait();
  // `reg` is declared after `wake` and so destroyed before it, while the descriptor its callback
  // writes to is still open.
  auto reg = ctx.onCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    // The child is looked at before the context, so one that has already ended gives its status
    // even if ctx has ended as well. The eventfd is never read: a cancel arriving between the
    // check of ctx and the poll leaves it readable, and the poll returns at once.
    if (auto s = reap(WNOHANG)) return *s;
    if (ctx.done()) {
      kill();
      wait();
      throw ctx.err();
    }
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    ::poll(p, 2, -1);
  }
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  return pidfdSignal(pidfd_.get(), sig);
}

void Child::kill() {
  if (pid_ <= 0) return;
  // Both NewGroup and NewSession make the child a group leader, so its pid is also the group's id.
  // Once it is reaped that number may belong to others, hence the check under the lock. A child in
  // the caller's group gets just the signal below, as a group kill must not be aimed at a group it
  // does not lead.
  if (ownGroup_) {
    MutexLock lk(reapMutex());
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  signal(SIGKILL);
}

void Child::release() {
  if (pid_ <= 0) return;
  // A child already reaped needs no entry in the list. For one still running, the pidfd moves
  // there and a later spawn() collects it.
  if (!reaped_ && pidfd_) {
    auto& r = released();
    MutexLock lk(r.mu);
    r.fds.push_back(std::move(pidfd_));
  }
  pid_ = -1;
  pidfd_.reset();
  // If the pipe ends were not taken, this closes them, and a child that goes on writing gets
  // SIGPIPE or EPIPE.
  out_.reset();
  err_.reset();
}

namespace {

// Owns the spawn settings, so they are also freed when spawn() throws halfway through the wiring.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Child spawn(const SpawnOptions& opt) {
  reapReleased();
  if (opt.args.empty()) throw Error("không có chương trình để chạy");
  const std::string& prog = opt.args.front();
  std::string path = findExecutable(prog);
  if (path.empty()) throw Error(fmt::format("không tìm thấy chương trình {}", quote(prog)));

  SpawnSetup s;
  Fd outRead, outWrite, errRead, errWrite;
  // The actions run in the child in the order they are added: streams 0, 1, 2, then the closing of
  // everything from 3 up. That closing must stay last, since the dup2 sources usually lie in that
  // range.
  auto wire = [&](const Redirect& r, int target, Fd& readEnd, Fd& writeEnd) {
    switch (r.kind) {
      case Redirect::Kind::Inherit:
        break;
      case Redirect::Kind::Null:
        posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        break;
      case Redirect::Kind::Fd:
        posix_spawn_file_actions_adddup2(&s.fa, r.fd, target);
        break;
      case Redirect::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw sysError("pipe", errno);
        readEnd.reset(p[0]);
        // The caller's copy of the writing end lives until spawn() returns. If it stayed open
        // longer, a reader would never see the end of the output.
        writeEnd.reset(p[1]);
        posix_spawn_file_actions_adddup2(&s.fa, p[1], target);
        break;
      }
    }
  };
  if (opt.in.kind == Redirect::Kind::Pipe) throw Error("standard input cannot be a pipe");
  Fd unused1, unused2;
  wire(opt.in, 0, unused1, unused2);
  wire(opt.out, 1, outRead, outWrite);
  wire(opt.err, 2, errRead, errWrite);
  // Nothing beyond the standard streams crosses into the child.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.grouping == Grouping::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which kill() relies on.
    posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (opt.grouping == Grouping::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  // Blocked or ignored signals of this process (the supervisor blocks its own) would
  // otherwise carry over.
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  // The program sees the path it was started from, as when a shell finds it.
  std::vector<char*> argv{path.data()};
  for (size_t i = 1; i < opt.args.size(); ++i) argv.push_back(const_cast<char*>(opt.args[i].c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the message is made from rc.
  int rc = ::posix_spawn(&pid, path.c_str(), &s.fa, &s.attr, argv.data(), environ);
  if (rc != 0) throw Error(fmt::format("không chạy được {}: {}", quote(prog), std::strerror(rc)));

  Child c;
  c.pid_ = pid;
  // The child has not been reaped yet, so the pid still names it even if it has already exited.
  // This holds as long as no other code in the process waits for arbitrary children.
  c.pidfd_.reset(pidfdOpen(pid));
  c.ownGroup_ = opt.grouping != Grouping::Same;
  c.out_ = std::move(outRead);
  c.err_ = std::move(errRead);
  if (!c.pidfd_) {
    // Only possible when the system runs out of descriptors: keep the child waited on.
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Leaves c without a child, so its destructor does nothing as the exception unwinds.
    c.pid_ = -1;
    throw sysError("pidfd_open", err);
  }
  return c;
}

void detach(std::vector<std::string> args) {
  SpawnOptions opt;
  opt.args = std::move(args);
  opt.grouping = Grouping::NewSession;
  spawn(opt).release();
}

Output runOutput(const Context& ctx, SpawnOptions opt, size_t keepErr) {
  opt.in = Redirect::null();
  opt.out = Redirect::pipe();
  opt.err = keepErr > 0 ? Redirect::pipe() : Redirect::null();
  Child child = spawn(opt);
  Fd out = child.takeStdout();
  Fd err = child.takeStderr();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto reg = ctx.onCancel([fd = wake.get()] {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  Output res;
  char buf[16384];
  // Both streams are read as they come, so that a program writing much to one
  // never blocks on the other; the loop ends when both have ended.
  while (out || err) {
    if (ctx.done()) break;
    // A stream that has ended holds -1, which poll ignores and reports with revents 0, so the loop
    // below skips it.
    pollfd p[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(p, wake ? 3 : 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      // With keepErr 100 and 90 bytes held, a read of 50 adds 10 and drops 40. Standard error is
      // read on past the limit so that the child does not block on a full pipe.
      if (i == 0) res.out.append(buf, static_cast<size_t>(n));
      else if (res.err.size() < keepErr)
        res.err.append(buf, std::min(static_cast<size_t>(n), keepErr - res.err.size()));
    }
  }
  out.reset();
  err.reset();
  // A program may close its output and keep running, so the wait still heeds ctx and kills it when
  // ctx ends.
  res.status = child.wait(ctx);
  return res;
}

LineRead readLine(int fd, Clock::duration limit) {
  auto until = Clock::now() + limit;
  std::string text;
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return {LineRead::Kind::Timeout, std::move(text)};
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) return {LineRead::Kind::Eof, std::move(text)};
    if (r <= 0) continue;
    // One byte at a time, so that nothing after the line end is consumed and the next reader of
    // the descriptor finds it. A '\r' before the '\n' stays in the text.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {LineRead::Kind::Eof, std::move(text)};
    if (c == '\n') return {LineRead::Kind::Line, std::move(text)};
    text += c;
  }
}

void releaseFreedMemory() { ::malloc_trim(0); }

// From 1 MiB (1 << 20) up, a block gets a mapping of its own, which is unmapped when freed. Blocks
// allocated before the call stay where they are.
void returnLargeBuffersAtOnce() {
  // Setting the size also stops the allocator from moving it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator replaces malloc's, whose figures then read zero.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = ::mallinfo2();
  // uordblks covers the arenas and hblkhd the separately mapped blocks; without the second, the
  // large buffers would be missing from the sum.
  return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace cuebolt::sys
