/*
 * Gives FakeTools::add() the path of the program it links or copies.
 */
#include "sys/sys_test_util.h"
#include "support/built_paths.h"

namespace cuebolt::sys::testing {

std::string fakeToolPath() { return built::kFakeTool; }

}  // namespace cuebolt::sys::testing
