/*
 * Windows counterpart of the Linux definition; a program can link only one.
 */
#include "node/common/version.h"

namespace cuebolt::node {

const char* systemName() { return "Windows"; }

}  // namespace cuebolt::node
