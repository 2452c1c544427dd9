#include "sys/sys_test_util.h"

namespace cuebolt::sys::testing {

std::string fakeToolPath() { return CUEBOLT_FAKE_TOOL; }

}  // namespace cuebolt::sys::testing
