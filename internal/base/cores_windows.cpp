#include "base/cores.h"

#include <windows.h>

#include <bit>
#include <thread>

namespace cuebolt {

size_t usableCores() {
  DWORD_PTR mine = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine != 0)
    return static_cast<size_t>(std::popcount(static_cast<unsigned long long>(mine)));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace cuebolt
