#include "transfer/fileio.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/locks.h"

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

}  // namespace cuebolt::transfer
