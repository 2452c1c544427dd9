#include <windows.h>

#include "sys/wide.h"
#include "sys/writewatch.h"

namespace cuebolt::sys {
namespace {

class ShareModeWatch final : public WriteWatch {
 public:
  void addFolder(const std::string&) override {}
  void drain() override {}
  bool writing(const std::string& path) override {
    // Readers are let in, writers are not: the open fails with a sharing violation
    // exactly while another handle may write the file.
    HANDLE h = CreateFileW(pathFromUtf8(path).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
  }
};

}  // namespace

std::unique_ptr<WriteWatch> WriteWatch::create() { return std::make_unique<ShareModeWatch>(); }

}  // namespace cuebolt::sys
