#include "base/error.h"
#include "sys/autostart.h"
#include "sys/process.h"

namespace cuebolt::sys {

void setAutostart(bool on, const std::string& exe) {
  if (!on && !autostartEnabled()) return;
  ExitStatus st;
  try {
    st = runHidden(on ? runValueAddArgs(exe) : runValueDeleteArgs());
  } catch (const Error& e) {
    throw Error((on ? "không ghi được mục khởi động cùng máy: " : "không xoá được mục khởi động cùng máy: ") +
                    e.text(),
                500);
  }
  if (!st.success())
    throw Error((on ? "không ghi được mục khởi động cùng máy: " : "không xoá được mục khởi động cùng máy: ") +
                    describe(st),
                500);
}

bool autostartEnabled() {
  try {
    return runHidden(runValueQueryArgs()).success();
  } catch (const Error&) {
    return false;
  }
}

}  // namespace cuebolt::sys
