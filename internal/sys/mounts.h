#pragma once
// Network mounts: the shares of other machines that this computer has mounted. An
// agentless Resolume machine is reached through such a share, named by the operator
// either as a UNC path (\\host\share\folder) or as a path below the mount point.
// Linux: the network file systems of the mount table (cifs, smb3, nfs, nfs4, sshfs)
// and gvfs's shares, mounted on folders. Windows: the mapped network drives, mounted
// on drive roots ("Z:\"). Only the system's list is read here, never the share
// itself, so nothing in this file can hang on a dead server.
//
// BOLTCUE_TEST_MOUNTS replaces the system's list: "point=source;point=source",
// points being folders on Linux and drive roots on Windows.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/locks.h"

namespace cuebolt::sys {

struct Mount {
  std::string source;  // the remote name as the table gives it
  std::string point;   // the local folder or drive root it is mounted on, in normal form
  std::string host;    // server part of source
  std::string share;   // first path element after the host, percent-decoded
};

// A UNC path whose share is not mounted on this computer.
inline constexpr ErrorId ErrShareNotMounted{"share not mounted"};

// Host and share of a remote name: "//server/share/..." (backslashes too), with a
// user name before "@" and a port dropped; "host:/path" (NFS); "user@host:/path".
// Nothing when the text names no server.
std::optional<Mount> parseSource(std::string_view source);

// Percent-decoding of one path segment; the text unchanged when an escape is broken.
std::string percentDecodeSegment(std::string_view s);

// The network mounts listed in a /proc/<pid>/mountinfo text, in its order (Linux).
std::vector<Mount> parseMountInfo(std::string_view text);

// The SMB shares a desktop session opened with gvfs (`gio mount smb://host/share`, or
// the file manager): one folder "smb-share:server=host,share=name[,user=…]" each in
// the gvfs folder `dir` (values percent-escaped). Nothing when the folder is absent
// (Linux).
std::vector<Mount> gvfsMounts(const std::string& dir);

// The entries of a BOLTCUE_TEST_MOUNTS value; malformed entries are left out.
std::vector<Mount> testMounts(std::string_view value);

// A path in normal form: "." and ".." resolved lexically, repeated and trailing
// separators dropped (Windows: windowsCleanPath, a root keeps its backslash).
std::string normalPath(std::string_view path);

// The part of `path` below `root` ("" for the root itself); nothing when the path
// is not at or below the root. Both in normal form. Compared exactly, as Linux file
// names are; on Windows as windowsUnder.
std::optional<std::string> under(std::string_view path, std::string_view root);

// `under` by Windows' rules: the root brought into normal form, and the path equal
// to it or beginning with it and one backslash, both ignoring case (Unicode case
// folding); the rest comes without its leading backslash.
std::optional<std::string> windowsUnder(std::string_view path, std::string_view root);

// The mapped network drives of a Windows drive list: `letters` has bit 0 set for A,
// bit 25 for Z; `driveType` answers for a root ("Z:\\") what GetDriveTypeW does, and
// only remote drives (4) count; `remoteName` gives a drive's ("Z:") remote name as
// WNetGetConnectionW does, nothing when it cannot. A drive whose name is missing or
// names no server is left out; the list is in drive-letter order.
std::vector<Mount> networkDrives(uint32_t letters, const std::function<unsigned(const std::string&)>& driveType,
                                 const std::function<std::optional<std::string>(const std::string&)>& remoteName);

// The mount table with its cache: the system is asked at most once per 10 s however
// often it is read; concurrent readers wait for one refill. Thread-safe.
class MountTable {
 public:
  using Loader = std::function<std::vector<Mount>()>;
  using Now = std::function<Clock::time_point()>;
  explicit MountTable(Loader load, Now now = nullptr);

  std::vector<Mount> mounts() CUEBOLT_EXCLUDES(mu_);
  // The next reader loads the table afresh (a test that changed the test switch).
  void forget() CUEBOLT_EXCLUDES(mu_);

  struct Hit {
    Mount mount;
    std::string rest;  // the path below the mount point, "" for the point itself
  };
  // The mount holding a local path; the longest point wins.
  std::optional<Hit> mountOf(std::string_view path) CUEBOLT_EXCLUDES(mu_);

  // The host behind a path: the server of a UNC path (user and brackets dropped),
  // else the host of the mount holding it; "" when none.
  std::string shareHost(std::string_view path) CUEBOLT_EXCLUDES(mu_);

  // A path this computer can open. Linux: a UNC path \\host\share\rest becomes the
  // same folder below the mount of that share (the mount reaching deepest into the
  // share wins), and ErrShareNotMounted is thrown when no mount reaches it. Windows
  // opens UNC paths itself. Any other path is returned as it is.
  std::string localPath(std::string_view path) CUEBOLT_EXCLUDES(mu_);

 private:
  Loader load_;
  Now now_;
  Mutex mu_;
  bool filled_ CUEBOLT_GUARDED_BY(mu_) = false;
  Clock::time_point at_ CUEBOLT_GUARDED_BY(mu_){};
  std::vector<Mount> mounts_ CUEBOLT_GUARDED_BY(mu_);
};

// The process-wide table: BOLTCUE_TEST_MOUNTS when set and not empty, else the
// system's list (Linux: /proc/self/mountinfo and the gvfs folder of the user's
// session; Windows: the mapped network drives).
MountTable& systemMounts();

inline std::vector<Mount> mounts() { return systemMounts().mounts(); }
inline std::optional<MountTable::Hit> mountOf(std::string_view path) {
  return systemMounts().mountOf(path);
}
inline std::string shareHost(std::string_view path) { return systemMounts().shareHost(path); }
inline std::string localPath(std::string_view path) { return systemMounts().localPath(path); }

}  // namespace cuebolt::sys
