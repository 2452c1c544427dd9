#pragma once
// Clip replacement: a new file into one clip cell, keeping the show as it was. The
// cell is read first and must still hold what the caller expects; a source or
// generator is never replaced; the new file must really show up in the cell (when
// Resolume cannot open it, the old file goes back); the old clip's settings and
// effects are copied onto the new clip, the clip is named, and the clip that was
// selected before is selected again.
//
// One replacement or clear at a time per node is the callers' rule; the REST
// client serialises the requests. Client::Replace and Client::Clear (client.h)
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

struct ReplaceOptions {
  bool RestoreSettings = false;  // copy the old clip's settings and effects onto the new clip
  bool KeepSelection = false;    // select again the clip selected before (when not this cell)
  bool KeepClipName = false;     // keep a name the user gave instead of naming after the file
  std::string Name;              // the clip name to set; empty: made by ClipNameFor
  std::string Stamp;             // the send's date-time stamp appended to a name made from the file
  // Where a clip object is now: (layer, clip, found).
  std::function<std::tuple<int, int, bool>(int64_t clipID)> LocateClip;
  std::function<void(const std::string&)> LogFunc;  // warning log
  std::optional<Json> Prev;  // the clip before an earlier failed attempt of this replacement
  bool AllowSource = false;  // allow replacing a source or generator
};

struct ReplaceReport {
  std::string OldPath;  // the file the cell held, "" when none
  std::string OldName;
  std::string NewPath;
  std::string NewName;
  bool WasEmpty = false;
  int Restored = 0;  // settings written back
  std::vector<std::string> Warnings;
  std::string URIForm;  // "encoded", "plain", or "retry"
  Json Old;             // the clip as read before the change; not written
};
// {"oldPath", "oldName", "newPath", "newName", "wasEmpty", "restored", "warnings"
//  (omitted when empty), "uriForm"}
OJson toOJson(const ReplaceReport& r);

// A replacement ends with a report (absent when the first read failed) and an
// error (null on success); the manager's retries use both.
struct ReplaceResult {
  std::optional<ReplaceReport> report;
  std::exception_ptr err;
};

// The clip name to set: a name the user typed survives when keep is set; otherwise
// the new file's stem, with the stamp appended unless the stem holds it already.
std::string ClipNameFor(const Json& oldClip, const std::string& newFile, bool keep, const std::string& stamp);

}  // namespace cuebolt::resolume
