#include <windows.h>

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

// Read in place rather than with "reg": every state request of a page asks, and a
// process started per request kept pages waiting for seconds on a loaded machine.
bool autostartEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return false;
  const LONG found = RegQueryValueExW(key, L"Cuebolt", nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return found == ERROR_SUCCESS;
}

}  // namespace cuebolt::sys
