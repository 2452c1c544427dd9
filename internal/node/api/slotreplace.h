#pragma once
// Manual slot replacement: from the clip map of a page, one chosen file into one
// chosen cell of one chosen machine. The file is uploaded from the browser (operator
// or guest) or named on this machine (operator only); either way it becomes an
// ordinary one-file job pinned to the cell, offered to that machine (this one
// included), whose receiving side takes the pinned cell instead of matching the
// name.
//
// WIRE: POST /ui/slot/upload?layer=L&clip=C&node=ID&approved=1&link=KIND plus the
// upload keys (name, batch, offset), the body being the file; POST /ui/slot/path
// with {"node", "layer", "clip", "path", "approved", "link"} (at most 65536 bytes).
//
// A guest is refused before a single byte of its upload is stored: when the target
// machine is locked, or, for this machine, when it places no files in Resolume or
// the cell is locked. Slot locks of another machine are that machine's to honour.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "node/api/api.h"
#include "node/common/records.h"

namespace cuebolt::node {

// One replacement asked for.
struct SlotAsk {
  std::string node;  // target machine id; empty = this one
  int64_t layer = 0;
  int64_t clip = 0;
  std::string path;  // the file on this machine
  bool guest = false;
  bool approved = false;
  std::string link;  // the link kind towards another machine; empty = the node's choice
  // guest is set by the page API for guest callers, never read from a body.
  static constexpr auto kFields = std::tuple{
      field("node", &SlotAsk::node),
      field("layer", &SlotAsk::layer),
      field("clip", &SlotAsk::clip),
      field("path", &SlotAsk::path),
      field("approved", &SlotAsk::approved),
      field("link", &SlotAsk::link),
  };
};

// The cell as the pages and the logs name it: "L2·C5".
std::string cellLabel(int64_t layer, int64_t clip);

// The job request of one replacement: the file, pinned to the cell, for the target
// alone (selfId when the ask names this machine or none), labelled with the cell,
// the target's display name and the file's name, "Khách · " first for a guest; a
// guest's job is never approved, and a link kind is kept only for another machine.
JobRequest slotRequest(const SlotAsk& ask, const std::string& selfId, const std::string& targetName);

// Creates and launches the job of one replacement. Throws Error 409 with the reason
// when this machine is the target and places no files in Resolume, or when the job
// cannot be made.
Job replaceAt(Api& n, const SlotAsk& ask);

// Why a guest may not replace the cell (layer, clip) of the machine `node`, or the
// empty text when it may.
std::string guestSlotCheck(Api& n, const std::string& node, int64_t layer, int64_t clip);

}  // namespace cuebolt::node
