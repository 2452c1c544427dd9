// Mapped network drives read from the system, with drives mapped for real in the
// Wine prefix the tests run in. Wine has no network redirector of its own: a drive
// of type "network" is a Unix folder, and Wine names its connection only when that
// folder is reached through the prefix's UNC folder (dosdevices/unc/<host>/<share>,
// which is also where Wine looks for \\host\share). There GetDriveTypeW gives
// DRIVE_REMOTE and WNetGetConnectionW gives "\\host\share". A network drive on any
// other folder is DRIVE_REMOTE too, but WNetGetConnectionW answers
// ERROR_NOT_CONNECTED, as it does for every drive that is not a network drive; so
// under Wine a drive of another type never has a name to list, and that only remote
// drives are asked is checked with stand-ins in mounts_test.cpp instead.
// A drive added at run time by a dosdevices symlink and a registry value alone is
// only seen once the prefix restarts, so the drives here are added through Wine's
// mount manager, as winecfg does.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sys/host.h"
#include "sys/mounts.h"
#include "sys/wide.h"
#include "sys/winproc.h"
#include "win_child.h"

namespace cuebolt::sys {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// Wine's mount manager request that defines a drive letter (Wine's own, not
// Windows'): with a Unix folder it maps the letter to it with the given drive type
// (the dosdevices symlink and the type in HKLM\Software\Wine\Drives); without one it
// removes the letter.
constexpr DWORD kDefineUnixDrive = CTL_CODE(0x6d, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
struct UnixDriveRequest {
  ULONG size;
  ULONG type;
  ULONG fsType;
  DWORD serial;
  ULONGLONG unixDev;
  WCHAR letter;
  USHORT mountPointOffset;  // a NUL-terminated Unix path follows the header; 0: remove
  USHORT deviceOffset;
  USHORT labelOffset;
};

bool defineUnixDrive(char letter, unsigned type, const std::string& unixFolder) {
  std::vector<char> buf(sizeof(UnixDriveRequest) + unixFolder.size() + 1, 0);
  UnixDriveRequest req{};
  req.size = static_cast<ULONG>(buf.size());
  req.type = type;
  req.letter = static_cast<WCHAR>(letter | 0x20);
  if (!unixFolder.empty()) {
    req.mountPointOffset = sizeof(UnixDriveRequest);
    std::memcpy(buf.data() + sizeof(UnixDriveRequest), unixFolder.c_str(), unixFolder.size() + 1);
  }
  std::memcpy(buf.data(), &req, sizeof req);
  HANDLE mgr = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (mgr == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = DeviceIoControl(mgr, kDefineUnixDrive, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &n,
                            nullptr);
  CloseHandle(mgr);
  return ok;
}

// A drive letter mapped in the running prefix, removed again at the end of scope.
class WineDrive {
 public:
  WineDrive(char letter, const std::string& unixFolder)
      : letter_(letter), mapped_(defineUnixDrive(letter, DRIVE_REMOTE, unixFolder)) {}
  ~WineDrive() {
    if (mapped_) defineUnixDrive(letter_, 0, "");
  }
  WineDrive(const WineDrive&) = delete;
  WineDrive& operator=(const WineDrive&) = delete;
  bool mapped() const { return mapped_; }
  std::string root() const { return std::string(1, letter_) + ":\\"; }

 private:
  char letter_;
  bool mapped_;
};

// A folder removed (with what is in it) at the end of scope.
struct ScopedFolder {
  fs::path path;
  explicit ScopedFolder(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  ~ScopedFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::optional<Mount> listedAt(const std::vector<Mount>& all, const std::string& point) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Mount& m) { return m.point == point; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::vector<char> freeLetters() {
  DWORD used = GetLogicalDrives();
  std::vector<char> out;
  for (char c = 'P'; c <= 'Y'; ++c)
    if (!(used & (1u << (c - 'A')))) out.push_back(c);
  return out;
}

TEST(WindowsMounts, WineNetworkDrivesListedByTheirShare) {
  static LazyProc<const char* CDECL()> wineVersion{"ntdll.dll", "wine_get_version"};
  static LazyProc<char* CDECL(LPCWSTR)> unixName{"kernel32.dll", "wine_get_unix_file_name"};
  std::string configDir = envVar("WINECONFIGDIR");  // "\??\Z:\path\to\prefix"
  if (!wineVersion.get() || !unixName.get() || configDir.rfind("\\??\\", 0) != 0)
    GTEST_SKIP() << "maps drives through Wine's mount manager; runs under Wine only";
  configDir.erase(0, 4);

  auto letters = freeLetters();
  ASSERT_GE(letters.size(), 2u);
  ScopedEnv noSwitch("BOLTCUE_TEST_MOUNTS", nullptr);

  // \\cbt-<pid>\Đêm diễn, a folder below the prefix's UNC folder.
  const std::string host = "cbt-" + std::to_string(GetCurrentProcessId());
  const std::string share = "Đêm diễn";
  // The prefix's UNC folder goes again if the test made it.
  struct RemovedIfEmpty {
    fs::path path;
    ~RemovedIfEmpty() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } uncDir{pathFromUtf8(configDir + "\\dosdevices\\unc")};
  ScopedFolder hostDir(uncDir.path / pathFromUtf8(host));
  ScopedFolder shareDir(hostDir.path / pathFromUtf8(share));
  // A network drive on a plain folder.
  ScopedFolder plainDir(fs::temp_directory_path() / pathFromUtf8("cbt-plain-" + host));
  char* plainUnix = unixName.get()(plainDir.path.c_str());
  ASSERT_NE(plainUnix, nullptr);
  std::string plainTarget = plainUnix;
  HeapFree(GetProcessHeap(), 0, plainUnix);

  {
    WineDrive shared(letters[0], "unc/" + host + "/" + share);  // relative to dosdevices
    WineDrive plain(letters[1], plainTarget);
    ASSERT_TRUE(shared.mapped() && plain.mapped()) << "Wine's mount manager refused a drive";
    // The mapping reaches the folders it was given, and Wine calls both drives remote.
    std::ofstream(shareDir.path / "cue.txt") << "x";
    EXPECT_TRUE(fs::exists(pathFromUtf8(shared.root() + "cue.txt")));
    EXPECT_EQ(GetDriveTypeW(utf8ToUtf16(shared.root()).c_str()), static_cast<UINT>(DRIVE_REMOTE));
    EXPECT_EQ(GetDriveTypeW(utf8ToUtf16(plain.root()).c_str()), static_cast<UINT>(DRIVE_REMOTE));

    systemMounts().forget();
    auto all = sys::mounts();
    auto m = listedAt(all, shared.root());
    ASSERT_TRUE(m) << "the drive on \\\\" << host << " is not listed";
    EXPECT_EQ(m->source, "\\\\" + host + "\\" + share);
    EXPECT_EQ(m->host, host);
    EXPECT_EQ(m->share, share);
    // Wine has no connection to give for the plain folder: the drive is left out
    // rather than listed with a made-up name.
    EXPECT_FALSE(listedAt(all, plain.root()));
    // Wine's own drives (C:, Z:) are fixed, never network drives.
    EXPECT_FALSE(listedAt(all, "C:\\"));
    EXPECT_FALSE(listedAt(all, "Z:\\"));

    auto hit = mountOf(std::string(1, static_cast<char>(letters[0] | 0x20)) + ":\\Clips\\a.mov");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->mount.host, host);
    EXPECT_EQ(hit->rest, "Clips\\a.mov");
  }
  // Unmapped, the drive is gone from a fresh read.
  systemMounts().forget();
  EXPECT_FALSE(listedAt(sys::mounts(), std::string(1, letters[0]) + ":\\"));
  systemMounts().forget();
}

}  // namespace
}  // namespace cuebolt::sys
