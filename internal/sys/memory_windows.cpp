/*
 * Trims the C runtime's heap, then compacts the process's default heap.
 */
#include <windows.h>
#include <malloc.h>

#include "sys/memory.h"

namespace cuebolt::sys {

void releaseFreeMemory() {
  ::_heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace cuebolt::sys
