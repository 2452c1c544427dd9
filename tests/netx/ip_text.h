#pragma once
// Addresses written as text in the tests' tables.
#include "netx/addr.h"

namespace cuebolt::test {

inline netx::IPAddr ip(const char* s) { return *netx::IPAddr::parse(s); }

}  // namespace cuebolt::test
