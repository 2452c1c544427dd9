#pragma once
// How many cores this process may run on: those of its affinity (a process pinned
// to two cores of sixteen runs on two), at least 1.
#include <cstddef>

namespace cuebolt {

size_t usableCores();

}  // namespace cuebolt
