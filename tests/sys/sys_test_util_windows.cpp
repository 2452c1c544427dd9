#include <windows.h>

#include <stdlib.h>

#include "base/ids.h"
#include "sys/sys_test_util.h"

namespace cuebolt::sys::testing {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The build's paths are the building machine's: Wine's drive Z: is its root.
fs::path buildPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return fs::path(wide(p));
}

}  // namespace

// Through the C runtime, which sets the system's environment block as well: getenv
// and the children both see the change.
void ScopedEnv::setVar(const std::string& name, const std::optional<std::string>& value) {
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

bool processRunning(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

// A semaphore the stand-in finds by the name written in NAME.start and releases once
// per start: it counts starts as the FIFO's bytes do on Linux.
struct FakeTools::Starts {
  HANDLE semaphore = nullptr;
  ~Starts() {
    if (semaphore) CloseHandle(semaphore);
  }
};

FakeTools::FakeTools() = default;
FakeTools::~FakeTools() = default;

std::string FakeTools::add(const std::string& name) {
  fs::path p = dir_.path() / name;
  fs::copy_file(buildPath(fakeToolPath()), fs::path(p.native() + L".exe"));
  return p.string();
}

void FakeTools::signalStarts(const std::string& name) {
  std::string id = "cuebolt-fake-tool-" + randomHex(8);
  auto s = std::make_unique<Starts>();
  s->semaphore = CreateSemaphoreW(nullptr, 0, 1 << 20, wide(id).c_str());
  writeText(file(name, ".start"), id);
  starts_[name] = std::move(s);
}

bool FakeTools::waitStarted(const std::string& name, std::chrono::seconds limit) {
  HANDLE s = starts_.at(name)->semaphore;
  return s && WaitForSingleObject(s, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0;
}

}  // namespace cuebolt::sys::testing
