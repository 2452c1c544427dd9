/*
 * Asks glibc to give back free heap memory, leaving no padding.
 */
#include "sys/memory.h"

#include <malloc.h>

namespace cuebolt::sys {

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace cuebolt::sys
