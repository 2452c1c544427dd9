#pragma once
// The network shares of agentless Resolume machines, as this computer opens them.
//
// PATHS. A share path stays text everywhere: written as the operator typed it
// (\\host\share\folder, //host/share/folder, or a folder below a mount point), it is
// what the configuration, the item states, the Resolume path map and the pages see.
// Only where a file is opened, probed or written does it become a folder of this
// computer, through onDisk: a UNC path is reached through the network mount of its
// share that the system already has (a cifs/nfs mount, or a gvfs folder made by
// `gio mount`). The node never mounts anything and keeps no credentials; a share
// that is not mounted is an error the item and the share state show.
//
// PROBES. writable and statDir run their file-system calls in a task of their own,
// because a dead server can hang them for minutes. The caller waits at most its
// limit; a late task ends on its own without blocking. At most one probe of each
// kind per folder is in flight: a caller that finds one running waits for its answer
// instead of starting another, so a hung share costs one thread per path, not one per
// caller.
//
// FOLDER node/shares: the share layer of agentless machines; it includes only
// node/common.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "netx/ifaces.h"

namespace cuebolt::node {

using cuebolt::fromJSON;
using cuebolt::toOJson;

struct Config;
struct RemoteRes;

// The time a share probe may take before its caller gives up.
inline constexpr Duration kShareProbeLimit = std::chrono::seconds(4);
// The time a share's host name may take to resolve.
inline constexpr Duration kShareLookupLimit = std::chrono::seconds(2);

// The probe result of one share path.
struct ShareState {
  std::string path;  // as this computer opens it
  std::string host;  // omitted when empty
  std::string kind;  // link kind towards the host; "other" when none
  bool ok = false;   // the folder took a probe file
  std::string err;   // omitted when empty
  bool operator==(const ShareState& o) const = default;
  static constexpr auto kFields = std::tuple{
      field("path", &ShareState::path),
      field("host", &ShareState::host, IfEmpty::Omit),
      field("kind", &ShareState::kind),
      field("ok", &ShareState::ok),
      field("err", &ShareState::err, IfEmpty::Omit),
  };
};

// The share paths of a machine: the configured ones first, then the same share
// reached through the machine's other addresses (UNC paths whose host is one of its
// hosts) and through other mounts of the same share from one of its hosts.
std::vector<std::string> shareList(const RemoteRes& r);

// The host of a share path and the link kind of the local interface whose subnet
// holds it ("other" when none does, or when the host cannot be resolved within
// kShareLookupLimit).
struct ShareKind {
  std::string host;
  std::string kind;
};
ShareKind shareKind(const std::string& path, const std::vector<netx::Iface>& ifaces,
                    const Context& ctx = Context::background());

// The folder takes a new file: a probe file is created, written, closed and removed
// within the limit. Throws Error with the failure, or "thư mục không trả lời sau %d
// giây (mạng / ổ chia sẻ bị ngắt?)" past the limit, or the context's error as soon
// as ctx ends (a stop never waits for a hung folder).
void writable(const std::string& dir, Duration limit, const Context& ctx = Context::background());
// The path answers as a folder within the limit. Throws Error with the failure, or
// "thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?)" past the limit, or the
// context's error as soon as ctx ends.
void statDir(const std::string& dir, Duration limit, const Context& ctx = Context::background());

// The folder of this computer where a path is opened: a UNC path (either slash)
// through the mount of its share, any other path as it is. Throws Error
// (sys::ErrShareNotMounted) for a share not mounted here, and refuses a UNC path
// with a ".." component or a control character: such a path is under no share.
std::string onDisk(const std::string& path);

// Refuses, with status 400 and a text that names it, a share path that no share
// can hold: one with a control character, invalid UTF-8 or a ".." component.
void checkSharePath(const std::string& path);

// The folder of this computer where a share path is opened while its share is
// there: a UNC path through the mount of its share; a folder named by its mount
// point (or below it) only while that mount is in the mount table. Otherwise
// throws Error (sys::ErrShareNotMounted) "thư mục chia sẻ %s chưa được gắn (mount)
// vào máy này": the bare folder left behind by an unmount is not the share. Refuses
// what checkSharePath refuses.
std::string shareOnDisk(const std::string& path);

// writable and statDir of a share path: its share must be there (shareOnDisk).
void shareWritable(const std::string& share, Duration limit, const Context& ctx = Context::background());
void shareStat(const std::string& share, Duration limit, const Context& ctx = Context::background());

// The short text a share state or an item shows for a failed probe: the last 80
// bytes of a long system text, but the whole "not mounted" sentence, which names
// the share and what to do.
std::string shareErr(const std::exception& e);

// A path in a share as the operator typed the share: `path`, a folder of this
// computer, below the folder where one of `shares` is opened, becomes that share's
// path joined with the rest in the share's style; any other path stays as it is.
std::string asTyped(const std::string& path, const std::vector<std::string>& shares);

// The own share of an agentless node answers: its first shareLocal entry is a
// folder within kShareProbeLimit. Throws Error with the text an item shows, or the
// context's error once ctx ends; any other node passes at once.
void shareReady(const Config& c, const Context& ctx = Context::background());

// The components of a path written in either style: backslashes read as slashes,
// empty components and "." dropped.
std::vector<std::string> splitAnyPath(const std::string& path);
// Components re-joined in the style of `like`: UNC, drive letter or slash path.
std::string joinRoot(const std::string& like, const std::vector<std::string>& parts);
// The share root as the Resolume machine names it, guessed from its clip paths and
// the files found below the local share root; empty when the votes do not settle it.
// Clip paths with a ".." component count for nothing.
std::string guessRemoteDir(const std::vector<std::string>& clipPaths, const std::string& localRoot);

// The search of an agentless node for its share root as the Resolume machine names
// it. What it needs from its node:
struct RemoteDirSearch {
  std::function<Config()> config;
  std::function<std::vector<std::string>()> clipPaths;  // the file paths of the clip slots, in slot order
  std::function<void(const std::string& root)> store;   // saves shareRemote; throws Error when it cannot
  std::function<void(const std::string& msg)> info;     // a line for the log
  std::function<void()> reconfigure;                    // hands the new configuration to Resolume's manager
  std::function<void(const std::string& root)> found;   // the node's host is told; may be empty
  Duration limit = std::chrono::seconds(15);
};
// The node's shareRemote when it is set (or the node is not agentless, or has no
// share); else the root guessed from at most 400 distinct clip paths in a task of its
// own, abandoned after the limit or when ctx ends (empty then). A root found is
// stored, logged and handed on.
std::string detectRemoteDir(const Context& ctx, const RemoteDirSearch& s);

// Test seam: runs inside every probe task before its file-system calls, with the
// folder probed (after onDisk); a test makes a folder "hang" by sleeping here.
// Pass nullptr to remove it.
void setShareProbeHook(std::function<void(const std::string& dir)> hook);

}  // namespace cuebolt::node
