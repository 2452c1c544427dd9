#pragma once
// The records of jobs and items that travel between nodes and live in jobs.json.
//
// Each record's JSON form is its `kFields` list (base/fields.h): the keys in their
// order, and which of them are left out when empty, false or zero. Lists that are
// always present are written as [] when empty. `fromJSON` and `toOJson` follow the
// list: lenient reading (unknown keys ignored, missing keys keep their defaults,
// null clears a list or map, a wrong type throws) and keys in the list's order.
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

#include "base/fields.h"
#include "node/common/phases.h"

namespace cuebolt::node {

using cuebolt::fromJSON;
using cuebolt::toOJson;

// A clip slot, layer and clip (column) counted from 1.
struct Pin {
  int64_t layer = 0;
  int64_t clip = 0;
  bool operator==(const Pin&) const = default;
  static constexpr auto kFields = std::tuple{field("layer", &Pin::layer), field("clip", &Pin::clip)};
};

// A node inside a job.
struct NodeRef {
  std::string id;
  std::string name;
  int64_t port = 0;                // optional
  std::vector<std::string> addrs;  // optional, preferred first
  bool operator==(const NodeRef&) const = default;
  static constexpr auto kFields = std::tuple{
      field("id", &NodeRef::id),
      field("name", &NodeRef::name),
      field("port", &NodeRef::port, IfEmpty::Omit),
      field("addrs", &NodeRef::addrs, IfEmpty::Omit),
  };
};

// The link chosen for one target of a job.
struct Route {
  std::string kind;
  std::string from;   // the sender's own address on the link (where the receiver fetches)
  std::string to;     // the receiver's own address on the link (what it binds to)
  std::string share;  // agentless receivers: the share the files are written to
  bool operator==(const Route&) const = default;
  static constexpr auto kFields = std::tuple{
      field("kind", &Route::kind),
      field("from", &Route::from, IfEmpty::Omit),
      field("to", &Route::to, IfEmpty::Omit),
      field("share", &Route::share, IfEmpty::Omit),
  };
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
  static constexpr auto kFields = std::tuple{
      field("idx", &FileSpec::idx),
      field("name", &FileSpec::name),
      field("size", &FileSpec::size),
      field("mtime", &FileSpec::mtime),
      field("fp", &FileSpec::fp),
      field("prefix", &FileSpec::prefix),
      field("hash", &FileSpec::hash, IfEmpty::Omit),
      field("pin", &FileSpec::pin, IfEmpty::Omit),
      field("dir", &FileSpec::dir, IfEmpty::Omit),
      field("rel", &FileSpec::rel, IfEmpty::Omit),
  };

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
  static constexpr auto kFields = std::tuple{
      field("id", &Job::id),
      field("created", &Job::created),
      field("label", &Job::label),
      field("origin", &Job::origin),
      field("files", &Job::files),
      field("targets", &Job::targets),
      field("guest", &Job::guest, IfEmpty::Omit),
      field("approved", &Job::approved, IfEmpty::Omit),
      field("copy", &Job::copy, IfEmpty::Omit),
      field("folder", &Job::folder, IfEmpty::Omit),
      field("stamp", &Job::stamp, IfEmpty::Omit),
      field("routes", &Job::routes, IfEmpty::Omit),
  };
};

// What a page, the watch folder or a manual slot replacement asks for.
struct JobRequest {
  std::vector<std::string> paths;
  std::string label;
  std::optional<std::vector<std::string>> targets;  // absent or null: every eligible peer
  std::optional<bool> self;
  std::optional<Pin> pin;
  bool guest = false;  // set by the page API for guest callers; never read or written as JSON, so not listed
  bool approved = false;
  bool copy = false;
  std::string root;
  std::map<std::string, std::string> links;  // node id -> link kind
  static constexpr auto kFields = std::tuple{
      field("paths", &JobRequest::paths),
      field("label", &JobRequest::label),
      field("targets", &JobRequest::targets, IfEmpty::Omit),
      field("self", &JobRequest::self, IfEmpty::Omit),
      field("pin", &JobRequest::pin, IfEmpty::Omit),
      field("approved", &JobRequest::approved),
      field("copy", &JobRequest::copy),
      field("root", &JobRequest::root),
      field("links", &JobRequest::links, IfEmpty::Omit),
  };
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
  static constexpr auto kFields = std::tuple{
      field("key", &Cand::key),
      field("name", &Cand::name),
      field("path", &Cand::path),
      field("base", &Cand::base),
      field("slots", &Cand::slots),
      field("score", &Cand::score),
  };
};

// What a replacement took out of one slot.
struct SlotFile {
  std::string pos;
  std::string path;
  std::string name;
  bool empty = false;
  bool operator==(const SlotFile&) const = default;
  static constexpr auto kFields = std::tuple{
      field("pos", &SlotFile::pos),
      field("path", &SlotFile::path),
      field("name", &SlotFile::name),
      field("empty", &SlotFile::empty, IfEmpty::Omit),
  };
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
  static constexpr auto kFields = std::tuple{
      field("layer", &AppliedSlot::layer),
      field("clip", &AppliedSlot::clip),
      field("oldPath", &AppliedSlot::oldPath),
      field("newPath", &AppliedSlot::newPath),
      field("oldName", &AppliedSlot::oldName),
      field("wasEmpty", &AppliedSlot::wasEmpty, IfEmpty::Omit),
  };
};

// Why an item in a working phase has no task at work on it: its task ended to wait
// for an event, and that event starts it again.
enum class Parked : uint8_t {
  No,
  ForResolume,  // the file is here; Resolume coming online starts it (Receiver::resolumeOnline)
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
  static constexpr auto kFields = std::tuple{
      field("phase", &Item::phase),
      field("msg", &Item::msg, IfEmpty::Omit),
      field("done", &Item::done, IfEmpty::Omit),
      field("speed", &Item::speed, IfEmpty::Omit),
      field("slots", &Item::slots, IfEmpty::Omit),
      field("cands", &Item::cands, IfEmpty::Omit),
      field("warn", &Item::warn, IfEmpty::Omit),
      field("seq", &Item::seq),
      field("at", &Item::at),
      field("ph", &Item::ph, IfEmpty::Omit),
      field("old", &Item::old, IfEmpty::Omit),
      field("new", &Item::newPath, IfEmpty::Omit),
      field("media", &Item::media, IfEmpty::Omit),
      field("diff", &Item::diff, IfEmpty::Omit),
      field("doneAt", &Item::doned, IfEmpty::Omit),
      field("link", &Item::link, IfEmpty::Omit),
      field("wait", &Item::wait, IfEmpty::Omit),
  };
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
  static constexpr auto kFields = std::tuple{
      field("localPath", &Work::localPath, IfEmpty::Omit),
      field("verified", &Work::verified, IfEmpty::Omit),
      field("inPlace", &Work::inPlace, IfEmpty::Omit),
      field("choice", &Work::choice, IfEmpty::Omit),
      field("applied", &Work::applied, IfEmpty::Omit),
      field("manual", &Work::manual, IfEmpty::Omit),
      field("force", &Work::force, IfEmpty::Omit),
      field("undoing", &Work::undoing, IfEmpty::Omit),
      field("intent", &Work::intent, IfEmpty::Omit),
  };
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
  static constexpr auto kFields = std::tuple{
      field("job", &JobRec::job),
      field("states", &JobRec::states),
      field("work", &JobRec::work, IfEmpty::Omit),
      field("src", &JobRec::src, IfEmpty::Omit),
      field("seen", &JobRec::seen),
  };
};

// A job as the pages get it.
struct JobView {
  Job job;
  std::map<std::string, std::vector<Item>> states;
  bool mine = false;
  static constexpr auto kFields = std::tuple{
      field("job", &JobView::job),
      field("states", &JobView::states),
      field("mine", &JobView::mine),
  };
};

// One item state pushed between nodes; the body of an item-event push is a list.
struct EventMsg {
  std::string job;
  std::string node;
  int64_t idx = 0;
  Item item;
  static constexpr auto kFields = std::tuple{
      field("job", &EventMsg::job),
      field("node", &EventMsg::node),
      field("idx", &EventMsg::idx),
      field("item", &EventMsg::item),
  };
};

// A job record with its job given apart (a store's snapshot of it, whose own job is
// left empty): the form of toOJson(JobRec) with `job` written in v.job's place.
OJson toOJson(const Job& job, const JobRec& v);

}  // namespace cuebolt::node
