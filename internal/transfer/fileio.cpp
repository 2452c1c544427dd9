#include "transfer/fileio.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>

#include "base/error.h"
#include "base/locks.h"
#include "sys/wide.h"

namespace cuebolt::transfer {

void throwSys(const std::string& op, const std::string& path, int err) {
  // The system's own wording, lower-cased at its start as such messages read in logs.
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  throw Error(op + " " + path + ": " + msg)
      .withCause(std::make_exception_ptr(std::system_error(err, std::generic_category())));
}

namespace {

struct Faults {
  Mutex mu;
  OpenFault open CUEBOLT_GUARDED_BY(mu);
  WriteFault write CUEBOLT_GUARDED_BY(mu);
  std::atomic<bool> writeSet{false};  // every write asks; most find none without the lock
};

Faults& faults() {
  static Faults f;
  return f;
}

}  // namespace

int sysErrno(const std::exception_ptr& e) {
  for (std::exception_ptr cur = e; cur;) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::system_error& se) {
      return se.code().category() == std::generic_category() || se.code().category() == std::system_category()
                 ? se.code().value()
                 : 0;
    } catch (const Error& err) {
      cur = err.cause();
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

void setOpenFault(OpenFault fault) {
  MutexLock g(faults().mu);
  faults().open = std::move(fault);
}

int openFault(const std::string& path, unsigned flags) {
  OpenFault fault;
  {
    MutexLock g(faults().mu);
    fault = faults().open;
  }
  return fault ? fault(path, flags) : 0;
}

void setWriteFault(WriteFault fault) {
  MutexLock g(faults().mu);
  faults().writeSet = static_cast<bool>(fault);
  faults().write = std::move(fault);
}

int writeFault(const std::string& path, size_t n, bool direct) {
  if (!faults().writeSet) return 0;
  WriteFault fault;
  {
    MutexLock g(faults().mu);
    fault = faults().write;
  }
  return fault ? fault(path, n, direct) : 0;
}

namespace {

// The syncs of folders, one at a time per folder, shared by the callers waiting for
// one (as a journal's group commit).
class FolderSyncs {
 public:
  void sync(const fs::path& dir) {
    const std::string key = sys::utf8FromPath(dir.lexically_normal());
    std::exception_ptr err;
    UniqueLock lk(mu_);
    Folder& f = folders_[key];
    ++f.users;
    const uint64_t ticket = ++f.asked;  // every name changed before now is covered by a sync that starts later
    cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return f.synced >= ticket || !f.syncing; });
    if (f.synced < ticket) {
      f.syncing = true;
      const uint64_t upto = f.asked;
      FolderSyncHook hook = hook_;
      lk.unlock();
      try {
        if (hook) hook(key);
        syncFolderNow(dir);
      } catch (...) {
        err = std::current_exception();
      }
      lk.lock();
      f.syncing = false;
      if (!err) f.synced = std::max(f.synced, upto);
      cv_.notify_all();  // a failure leaves the next waiter to try again
    }
    if (--f.users == 0) folders_.erase(key);
    lk.unlock();
    if (err) std::rethrow_exception(err);
  }

  void setHook(FolderSyncHook hook) {
    MutexLock g(mu_);
    hook_ = std::move(hook);
  }

 private:
  struct Folder {
    uint64_t asked = 0;   // tickets given
    uint64_t synced = 0;  // every ticket up to this one is on the drive
    bool syncing = false;
    size_t users = 0;  // callers inside sync(): the entry stays while there are any
  };
  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Folder> folders_ CUEBOLT_GUARDED_BY(mu_);
  FolderSyncHook hook_ CUEBOLT_GUARDED_BY(mu_);
};

FolderSyncs& folderSyncs() {
  static FolderSyncs* s = new FolderSyncs();  // used by item tasks up to the process's end
  return *s;
}

}  // namespace

void syncFolder(const fs::path& dir) { folderSyncs().sync(dir); }

void setFolderSyncHook(FolderSyncHook hook) { folderSyncs().setHook(std::move(hook)); }

}  // namespace cuebolt::transfer
