#pragma once
// The two ways the placer writes an item's phase: the plain setter, and phase and
// message alone.
#include <cstdint>
#include <string>

#include "node/common/records.h"
#include "node/placement/placer.h"

namespace cuebolt::node {

// Phase and message; the wait flag and the speed cleared (no placement phase shows
// a speed).
inline void plainPhase(const ItemPort& items, const std::string& job, int64_t idx, const std::string& ph,
                       const std::string& msg) {
  items.setSelf(job, idx, [&](Item& it) {
    it.phase = ph;
    it.msg = msg;
    it.wait = false;
    it.speed = 0;
  });
}

// Phase and message only; every other field stays as it was.
inline void phaseMsg(const ItemPort& items, const std::string& job, int64_t idx, const std::string& ph,
                     const std::string& msg) {
  items.setSelf(job, idx, [&](Item& it) {
    it.phase = ph;
    it.msg = msg;
  });
}

}  // namespace cuebolt::node
