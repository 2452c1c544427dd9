/*
 * Gives Linux builds the system name that announcements and the start log use.
 */
#include "node/common/version.h"

namespace cuebolt::node {

const char* systemName() { return "Linux"; }

}  // namespace cuebolt::node
