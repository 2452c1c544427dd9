#pragma once
// The records of jobs and items that travel between nodes and live in jobs.json.
//
// Each record has `fromJSON` (lenient reading: unknown keys ignored, missing keys keep
// their defaults, null clears a list or map, a wrong type throws) and `toOJson`
// (keys in the record's own order). Optional keys are left out when empty, false or
// zero; lists that are always present are written as [] when empty.
//
// Field names follow the wire keys, except Item, Work and ItemKey, which use the
// field names the item pipeline is written with (the wire key "new" cannot be a C++
// member name).
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "node/common/phases.h"

namespace cuebolt::node {

// A clip slot, layer and clip (column) counted from 1.
struct Pin {
  int64_t layer = 0;
  int64_t clip = 0;
  bool operator==(const Pin&) const = default;
};

// A node inside a job.
struct NodeRef {
  std::string id;
  std::string name;
  int64_t port = 0;                // optional
  std::vector<std::string> addrs;  // optional, preferred first
  bool operator==(const NodeRef&) const = default;
};

// The link chosen for one target of a job.
struct Route {
  std::string kind;
  std::string from;   // the sender's own address on the link (where the receiver fetches)
  std::string to;     // the receiver's own address on the link (what it binds to)
  std::string share;  // agentless receivers: the share the files are written to
  bool operator==(const Route&) const = default;
};

// One file of a job.
struct FileSpec {
  int64_t idx = 0;
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds at the origin, 0 when unknown
  std::string fp;     // sampled fingerprint
  std::string prefix; // always written, "" when the name has none
  std::string hash;   // optional: whole-file SHA-256, known on the origin only
  std::optional<Pin> pin;
  std::string dir;    // optional: replace jobs, the song folder's name
  std::string rel;    // optional: copy jobs, folder relative to the copy root
  bool operator==(const FileSpec&) const = default;

  // The name matched against clip slots: dir + "/" + name when dir is set.
  std::string matchName() const;
};

// One job, the same on the origin and on every target.
struct Job {
  std::string id;
  int64_t created = 0;  // Unix milliseconds at the origin
  std::string label;
  NodeRef origin;
  std::vector<FileSpec> files;
  std::vector<NodeRef> targets;
  bool guest = false;
  bool approved = false;
  bool copy = false;
  std::string folder;
  std::string stamp;
  std::map<std::string, Route> routes;  // target node id -> route
  bool operator==(const Job&) const = default;
};

// What a page, the watch folder or a manual slot replacement asks for.
struct JobRequest {
  std::vector<std::string> paths;
  std::string label;
  std::optional<std::vector<std::string>> targets;  // absent or null: every eligible peer
  std::optional<bool> self;
  std::optional<Pin> pin;
  bool guest = false;  // set by the page API for guest callers; never read or written as JSON
  bool approved = false;
  bool copy = false;
  std::string root;
  std::map<std::string, std::string> links;  // node id -> link kind
};

// A candidate clip group offered in phase "choose".
struct Cand {
  std::string key;
  std::string name;
  std::string path;
  std::string base;
  std::vector<std::string> slots;
  double score = 0;
  bool operator==(const Cand&) const = default;
};

// What a replacement took out of one slot.
struct SlotFile {
  std::string pos;
  std::string path;
  std::string name;
  bool empty = false;
  bool operator==(const SlotFile&) const = default;
};

// Undo record of one replaced slot.
struct AppliedSlot {
  int64_t layer = 0;
  int64_t clip = 0;
  std::string oldPath;
  std::string newPath;
  std::string oldName;
  bool wasEmpty = false;
  bool operator==(const AppliedSlot&) const = default;
};

// Why an item in a working phase has no task at work on it: its task ended to wait
// for an event, and that event starts it again.
enum class Parked : uint8_t {
  No,
  ForResolume,  // the file is here; Resolume coming online starts it (Jobs::resolumeOnline)
};

// The state of one file of a job on one target node. `seq` rises with every change
// the item's own node makes; a peer keeps the state with the highest `seq`.
struct Item {
  std::string phase;
  std::string msg;
  int64_t done = 0;
  double speed = 0;
  std::vector<std::string> slots;
  std::vector<Cand> cands;
  std::string warn;
  uint64_t seq = 0;
  int64_t at = 0;
  bool ph = false;
  std::vector<SlotFile> old;
  std::string newPath;
  std::string media;
  std::string diff;
  int64_t doned = 0;
  std::string link;
  bool wait = false;
  // Kept beside the state, never in its JSON: peers and pages do not see it, and
  // jobs.json does not keep it, as a start of the node runs every unfinished item
  // again, which parks it anew. Every change through the store clears it, unless the
  // change itself parks the item (Store::setItem): it describes the state it came with.
  Parked parked = Parked::No;
  bool operator==(const Item&) const = default;
};

// A receiver's private record of one of its own items; never sent to peers.
struct Work {
  std::string localPath;
  bool verified = false;
  bool inPlace = false;
  std::string choice;
  std::vector<AppliedSlot> applied;
  bool manual = false;
  bool force = false;
  // An undo was asked for and has not ended: a restart of the node takes the undo
  // up again instead of running the item, which would put the file back.
  bool undoing = false;
  // A change of a cell asked of Resolume whose outcome is not known yet: written
  // before the request goes out, settled into `applied` (or dropped) once the cell
  // is known to hold the new file (or not). One found unsettled is settled by
  // reading the cell back from Resolume.
  std::optional<AppliedSlot> intent;
  bool operator==(const Work&) const = default;
};

// The key of one item in memory; never serialised.
struct ItemKey {
  std::string job;
  std::string node;
  int64_t idx = 0;
  auto operator<=>(const ItemKey&) const = default;
  bool operator==(const ItemKey&) const = default;
};

// One job as a node stores it; one element of jobs.json.
struct JobRec {
  Job job;
  std::map<std::string, std::vector<Item>> states;  // node id -> one item per file
  std::vector<std::optional<Work>> work;           // by file index; null where none made
  std::vector<std::string> src;                    // origin only: source path by file index
  int64_t seen = 0;
};

// A job as the pages get it.
struct JobView {
  Job job;
  std::map<std::string, std::vector<Item>> states;
  bool mine = false;
};

// One item state pushed between nodes; the body of an item-event push is a list.
struct EventMsg {
  std::string job;
  std::string node;
  int64_t idx = 0;
  Item item;
};

void fromJSON(const Json& j, Pin& v);
void fromJSON(const Json& j, NodeRef& v);
void fromJSON(const Json& j, Route& v);
void fromJSON(const Json& j, FileSpec& v);
void fromJSON(const Json& j, Job& v);
void fromJSON(const Json& j, JobRequest& v);
void fromJSON(const Json& j, Cand& v);
void fromJSON(const Json& j, SlotFile& v);
void fromJSON(const Json& j, AppliedSlot& v);
void fromJSON(const Json& j, Item& v);
void fromJSON(const Json& j, Work& v);
void fromJSON(const Json& j, std::optional<Work>& v);
void fromJSON(const Json& j, JobRec& v);
void fromJSON(const Json& j, JobView& v);
void fromJSON(const Json& j, EventMsg& v);

OJson toOJson(const Pin& v);
OJson toOJson(const NodeRef& v);
OJson toOJson(const Route& v);
OJson toOJson(const FileSpec& v);
OJson toOJson(const Job& v);
OJson toOJson(const JobRequest& v);
OJson toOJson(const Cand& v);
OJson toOJson(const SlotFile& v);
OJson toOJson(const AppliedSlot& v);
OJson toOJson(const Item& v);
OJson toOJson(const Work& v);
OJson toOJson(const std::optional<Work>& v);  // null when absent
OJson toOJson(const JobRec& v);
// The same record with its job given apart (a store's snapshot of it); v.job is not read.
OJson toOJson(const Job& job, const JobRec& v);
OJson toOJson(const JobView& v);
OJson toOJson(const EventMsg& v);

}  // namespace cuebolt::node
