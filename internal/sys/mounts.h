#pragma once
// Network mounts: the shares of other machines that this computer has mounted
// (cifs, smb3, nfs, nfs4, sshfs). An agentless Resolume machine is reached through
// such a share, named by the operator either as a UNC path (\\host\share\folder) or
// as a folder below the mount point. Only the mount table is read here, never the
// share itself, so nothing in this file can hang on a dead server.
//
// BOLTCUE_TEST_MOUNTS replaces the system's table: "point=source;point=source",
// points being folders.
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
  std::string point;   // the local folder it is mounted on, in normal form
  std::string host;    // server part of source
  std::string share;   // first path element after the host, percent-decoded
};

// A UNC path whose share is not mounted on this computer.
inline constexpr ErrorId ErrShareNotMounted{"share not mounted"};

// Host and share of a remote name: "//server/share/..." (backslashes too), with a
// user name before "@" and a port dropped; "host:/path" (NFS); "user@host:/path".
// Nothing when the text names no server.
std::optional<Mount> parseSource(std::string_view source);

// The network mounts listed in a /proc/<pid>/mountinfo text, in its order.
std::vector<Mount> parseMountInfo(std::string_view text);

// The SMB shares a desktop session opened with gvfs (`gio mount smb://host/share`, or
// the file manager): one folder "smb-share:server=host,share=name[,user=…]" each in
// the gvfs folder `dir` (values percent-escaped). Nothing when the folder is absent.
std::vector<Mount> gvfsMounts(const std::string& dir);

// The entries of a BOLTCUE_TEST_MOUNTS value; malformed entries are left out.
std::vector<Mount> testMounts(std::string_view value);

// A path in normal form: "." and ".." resolved lexically, repeated and trailing
// separators dropped.
std::string normalPath(std::string_view path);

// The part of `path` below `root` ("" for the root itself); nothing when the path
// is not at or below the root. Both in normal form; compared exactly, as Linux
// file names are.
std::optional<std::string> under(std::string_view path, std::string_view root);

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

  // A path this computer can open: a UNC path \\host\share\rest becomes the same
  // folder below the mount of that share (the mount reaching deepest into the share
  // wins); any other path is returned as it is. Throws ErrShareNotMounted when no
  // mount reaches the share.
  std::string localPath(std::string_view path) CUEBOLT_EXCLUDES(mu_);

 private:
  Loader load_;
  Now now_;
  Mutex mu_;
  bool filled_ CUEBOLT_GUARDED_BY(mu_) = false;
  Clock::time_point at_ CUEBOLT_GUARDED_BY(mu_){};
  std::vector<Mount> mounts_ CUEBOLT_GUARDED_BY(mu_);
};

// The process-wide table: BOLTCUE_TEST_MOUNTS when set and not empty, else
// /proc/self/mountinfo and the gvfs folder of the user's session.
MountTable& systemMounts();

inline std::vector<Mount> mounts() { return systemMounts().mounts(); }
inline std::optional<MountTable::Hit> mountOf(std::string_view path) {
  return systemMounts().mountOf(path);
}
inline std::string shareHost(std::string_view path) { return systemMounts().shareHost(path); }
inline std::string localPath(std::string_view path) { return systemMounts().localPath(path); }

}  // namespace cuebolt::sys
