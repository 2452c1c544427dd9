#pragma once
// The context of calls that are never cancelled in these tests.
#include "base/context.h"

namespace cuebolt::test {

inline const Context kBg = Context::background();

}  // namespace cuebolt::test
