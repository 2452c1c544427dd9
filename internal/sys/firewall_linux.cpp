/*
 * Adds no rule: the call ends in an Error asking the user to open the ports by hand.
 */
#include "sys/firewall.h"

namespace cuebolt::sys {

void fixFirewall() {
  throw Error(ErrNoFirewallRule,
              "Cuebolt không tự thêm quy tắc tường lửa trên Linux — nếu máy này bật tường lửa "
              "(ufw, firewalld…), hãy tự mở cổng TCP và UDP của Cuebolt",
              500);
}

}  // namespace cuebolt::sys
