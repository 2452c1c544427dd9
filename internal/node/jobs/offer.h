#pragma once
// Offers of jobs between nodes.
#include <exception>
#include <optional>

#include "base/error.h"

namespace cuebolt::node {

// The peer's error reply (its status and text) when the failure, or any failure it
// wraps, is one; nothing otherwise (no answer, a time-out, no address).
std::optional<Error> asHTTP(const std::exception_ptr& e);

}  // namespace cuebolt::node
