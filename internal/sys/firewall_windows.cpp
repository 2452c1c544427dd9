/*
 * Runs the elevated netsh command for this executable and turns a failed start or an unsuccessful
 * exit into an Error 500.
 */
#include "sys/firewall.h"
#include "sys/host.h"
#include "sys/process.h"

namespace cuebolt::sys {

void fixFirewall() {
  ExitStatus st;
  try {
    st = runHidden(firewallRuleArgs(exe()));
  } catch (const Error& e) {
    throw Error("không thêm được quy tắc tường lửa: " + e.text(), 500);
  }
  if (!st.success()) throw Error("không thêm được quy tắc tường lửa: " + describe(st), 500);
}

}  // namespace cuebolt::sys
