#pragma once
// Procedures of Windows' system libraries bound by library and procedure name, each
// looked up at its first call: a procedure missing from an older system then costs
// only its own feature, not the program's start. For the *_windows.cpp files.
#include <mutex>

namespace cuebolt::sys {

using AnyProc = void (*)();

// The procedure `procedure` of the system library `library` (loaded from the system
// folder only, on first use); nullptr when either cannot be found.
AnyProc systemProc(const char* library, const char* procedure);

// One bound procedure of type Fn; safe against concurrent first calls.
template <typename Fn>
class LazyProc {
 public:
  LazyProc(const char* library, const char* procedure) : library_(library), procedure_(procedure) {}
  // The procedure, nullptr when it cannot be found.
  Fn* get() {
    std::call_once(once_, [this] { fn_ = reinterpret_cast<Fn*>(systemProc(library_, procedure_)); });
    return fn_;
  }

 private:
  const char* library_;
  const char* procedure_;
  std::once_flag once_;
  Fn* fn_ = nullptr;
};

}  // namespace cuebolt::sys
