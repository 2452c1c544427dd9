#pragma once
// Clip replacement: a new file into one clip cell, keeping the show as it was. The
// cell is read first and must still hold what the caller expects; a source or
// generator is never replaced; the new file must really show up in the cell (when
// Resolume cannot open it, the old file goes back); the old clip's settings and
// effects are copied onto the new clip, the clip is named, and the clip that was
// selected before is selected again.
//
// One replacement or clear at a time per node is the callers' rule; the REST
// client serialises the requests. Client::replace and Client::clear (client.h)
// run on the caller's thread and keep no state between calls.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace cuebolt::resolume {

using cuebolt::fromJSON;
using cuebolt::toOJson;

struct ReplaceReport;

struct ReplaceOptions {
  bool restoreSettings = false;  // copy the old clip's settings and effects onto the new clip
  bool keepSelection = false;    // select again the clip selected before (when not this cell)
  bool keepClipName = false;     // keep a name the user gave instead of naming after the file
  std::string name;              // the clip name to set; empty: made by clipNameFor
  std::string stamp;             // the send's date-time stamp appended to a name made from the file
  // Where a clip object is now: (layer, clip, found).
  std::function<std::tuple<int, int, bool>(int64_t clipID)> locateClip;
  std::function<void(const std::string&)> logFunc;  // warning log
  std::optional<Json> prev;  // the clip before an earlier failed attempt of this replacement
  bool allowSource = false;  // allow replacing a source or generator
  // Called once the cell was read and right before the first request that may
  // change it, with the report as far as it is known (old path, old name, whether
  // the cell was empty): the caller records what Resolume is about to do. When it
  // throws, the replacement ends with that error and nothing is sent.
  std::function<void(const ReplaceReport&)> beforeChange;
};

struct ReplaceReport {
  std::string oldPath;  // the file the cell held, "" when none
  std::string oldName;
  std::string newPath;
  std::string newName;
  bool wasEmpty = false;
  int restored = 0;  // settings written back
  std::vector<std::string> warnings;
  std::string uriForm;  // "encoded", "plain", or "retry"
  Json old;             // the clip as read before the change; not written
  static constexpr auto kFields = std::tuple{
      field("oldPath", &ReplaceReport::oldPath),
      field("oldName", &ReplaceReport::oldName),
      field("newPath", &ReplaceReport::newPath),
      field("newName", &ReplaceReport::newName),
      field("wasEmpty", &ReplaceReport::wasEmpty),
      field("restored", &ReplaceReport::restored),
      field("warnings", &ReplaceReport::warnings, IfEmpty::Omit),
      field("uriForm", &ReplaceReport::uriForm),
  };
};

// A replacement ends with a report (absent when the first read failed) and an
// error (null on success); the manager's retries use both.
struct ReplaceResult {
  std::optional<ReplaceReport> report;
  std::exception_ptr err;
};

// The clip name to set: a name the user typed survives when keep is set; otherwise
// the new file's stem, with the stamp appended unless the stem holds it already.
std::string clipNameFor(const Json& oldClip, const std::string& newFile, bool keep, const std::string& stamp);

}  // namespace cuebolt::resolume
