#pragma once
// Landing names and folders: where every received file lands.
//
// A replace-job file lands beside the clip's old file (when asked and the folder
// takes a test file), else in the media folder, under its song folder; a copy-job
// file lands in the media folder under the job's folder tree. The job's date-time
// stamp goes into the names, replacing older stamps, so a file sent again never
// overwrites the earlier copy. A taken name gets a number, unless the file already
// there is the same file (same size and fingerprint). On the node of an agentless
// machine the media folder is the folder "Cuebolt" in the share named by the job's
// route, and paths as that machine sees them are rewritten onto the share.
//
// Every name taken from a job (file names, song folders, relative folders, the
// stamp, the origin's name, the job's folder) passes through safeName, and the final
// path is checked to lie under its root. A name chosen by the numbering rule is
// reserved until its holder lets it go, so two items never write the same file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/locks.h"
#include "node/common/records.h"

namespace cuebolt::node {

// "05.03.2026 09h07p": day, month, year, hour and minute in local time.
std::string stampOf(int64_t ms);
// "2026-03-05 09.07.30": the dated folder form, in local time.
std::string datedFolder(int64_t ms);
// The name with its older stamps (up to three) replaced by `stamp`, before the
// extension; an empty stamp leaves the name as it is.
std::string stampFile(std::string_view name, std::string_view stamp);
// The path moved from one share root to another when both are given, differ and
// the path lies under `from`; otherwise unchanged.
std::string reroot(const std::string& path, const std::string& from, const std::string& to);
// The folder names of a relative folder: split at "/", trimmed, empty parts and "."
// and ".." dropped, each made safe, at most kMaxRelSegs of them (the rest dropped).
inline constexpr size_t kMaxRelSegs = 10;
std::vector<std::string> relSegs(std::string_view rel);
// (folder, name) of a copy-job file with a stamp: the stamp goes on the first folder
// of its relative folder, or into the name when it has none.
std::pair<fs::path, std::string> copyPlace(const fs::path& root, const std::string& stamp, const FileSpec& file);

class NameHold;

// The landing paths handed out and not yet let go, for the whole process (embedded
// nodes may write into the same share).
class NameBook {
 public:
  // Reserves path, or nothing when someone holds it.
  std::optional<NameHold> tryReserve(const fs::path& path) CUEBOLT_EXCLUDES(mu_);
  bool held(const fs::path& path) const CUEBOLT_EXCLUDES(mu_);
  // Waits until nobody holds path, for at most `limit`; whether it is free.
  bool waitFree(const fs::path& path, std::chrono::milliseconds limit) CUEBOLT_EXCLUDES(mu_);

 private:
  friend class NameHold;
  void release(const std::string& key);
  mutable Mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> held_ CUEBOLT_GUARDED_BY(mu_);
};

NameBook& landingNames();

// A reserved landing path; letting it go (destruction or reset) frees the name.
class NameHold {
 public:
  NameHold() = default;
  NameHold(NameHold&& o) noexcept : book_(o.book_), key_(std::move(o.key_)) { o.book_ = nullptr; }
  NameHold& operator=(NameHold&& o) noexcept;
  NameHold(const NameHold&) = delete;
  NameHold& operator=(const NameHold&) = delete;
  ~NameHold() { reset(); }
  void reset();

 private:
  friend class NameBook;
  NameHold(NameBook* b, std::string key) : book_(b), key_(std::move(key)) {}
  NameBook* book_ = nullptr;
  std::string key_;
};

// A landing path and its reservation: keep `hold` until the transfer into `path`
// has ended.
struct Landed {
  fs::path path;
  NameHold hold;
  bool fresh = false;  // nothing was at path when it was chosen
};

// Whether every name and folder a peer's job brings is free of control characters
// (file names, relative and song folders, the job's folder, stamp, label and id, the
// origin's name): a job that is not is refused as a whole.
bool jobTextClean(const Job& job);

// The first free name of the numbering rule in folder: name, then "stem (2).ext" up
// to "stem (999).ext". A name whose file has the file's size and fingerprint is
// taken as is (the same file is already there); a name another item holds is
// passed over. A name too long for the file system is cut to fit (its extension
// kept). Creates the folder (and those above it) unless the caller saw it there
// already, each folder made synced into its parent, so a file saved in it keeps its
// whole path through a power cut. Throws "không tạo được thư mục …", "tên file quá
// dài …" (a path too long even so) or "quá nhiều file trùng tên".
Landed uniqueName(const fs::path& folder, const std::string& name, const FileSpec& file,
                  NameBook& names = landingNames(), bool folderThere = false);

// What the landing rules read of their node: five configuration values.
struct LandingConfig {
  std::string nodeId;
  std::string mediaRoot;
  bool saveBeside = false;
  bool agentless = false;
  std::vector<std::string> shareLocal;
};

// The landing rules of one node.
class Landing {
 public:
  // What the rules need from their node.
  class Env {
   public:
    virtual ~Env() = default;
    // The configuration, read at every call.
    virtual LandingConfig config() = 0;
    // A warning for the node's log.
    virtual void warn(const std::string& msg) = 0;
    // The folder tests of shares: each gives up after `limit`; both throw Error.
    virtual void statDir(const std::string& dir, Duration limit) = 0;
    virtual void writable(const std::string& dir, Duration limit) = 0;
    // The short display text of a failure.
    virtual std::string shortErr(const std::exception& e) = 0;
  };

  explicit Landing(Env& env, NameBook& names = landingNames()) : env_(env), names_(names) {}

  // The folder under which this job's files land.
  fs::path mediaRoot(const Job& job) const;
  // A path as this node reaches it (an agentless machine's own path moved onto the
  // job's share).
  std::string viaRoute(const std::string& path, const Job& job) const;
  // Throws "thư mục chia sẻ … không trả lời (…)" when the job's share does not answer
  // within 4 s.
  void shareThere(const Job& job) const;
  // The landing path of a replace-job file; oldDir is the folder of the clip's old
  // file on this machine, or empty.
  Landed destPath(const std::string& oldDir, const Job& job, const FileSpec& file) const;
  // The same for a job without a stamp.
  Landed destPathOld(const std::string& oldDir, const Job& job, const FileSpec& file) const;
  // The landing path of a copy-job file.
  Landed copyDest(const Job& job, const FileSpec& file) const;

 private:
  const Route* routeOf(const Job& job, const LandingConfig& cfg) const;
  Landed place(const fs::path& root, const fs::path& folder, const std::string& name, const FileSpec& file) const;

  Env& env_;
  NameBook& names_;
};

}  // namespace cuebolt::node
