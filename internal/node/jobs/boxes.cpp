/*
 * Tests the lock flag that `copy` selects and builds the refusal from that box's title and
 * `nodeName`.
 */
#include "node/jobs/boxes.h"

#include "node/common/config.h"

namespace cuebolt::node {

std::string boxLocked(const Config& c, bool copy) {
  if (!(copy ? c.lockCopy : c.lockDrop)) return {};
  return std::string("ô “") + (copy ? kCopyTitle : kDropTitle) + "” đang khoá — mở khoá trên " + c.nodeName +
         " rồi gửi lại";
}

}  // namespace cuebolt::node
