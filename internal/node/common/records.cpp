#include "node/common/records.h"

#include "base/json.h"

namespace cuebolt::node {
namespace {

// Keys that are left out when empty, false or zero.
void omit(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void omit(OJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void omit(OJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void omit(OJson& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
template <class T>
void omit(OJson& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = cuebolt::toOJson(v);
}
template <class T>
void omit(OJson& j, const char* key, const std::map<std::string, T>& v) {
  if (!v.empty()) j[key] = cuebolt::toOJson(v);
}

// A key whose value may be absent (a missing key and null both leave it absent).
template <class T>
void fieldOpt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  readJSONValue(*it, v);
  out = std::move(v);
}

}  // namespace

std::string FileSpec::matchName() const { return dir.empty() ? name : dir + "/" + name; }

void fromJSON(const Json& j, Pin& v) {
  field(j, "layer", v.layer);
  field(j, "clip", v.clip);
}
OJson toOJson(const Pin& v) {
  OJson j = OJson::object();
  j["layer"] = v.layer;
  j["clip"] = v.clip;
  return j;
}

void fromJSON(const Json& j, NodeRef& v) {
  field(j, "id", v.id);
  field(j, "name", v.name);
  field(j, "port", v.port);
  field(j, "addrs", v.addrs);
}
OJson toOJson(const NodeRef& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  omit(j, "port", v.port);
  omit(j, "addrs", v.addrs);
  return j;
}

void fromJSON(const Json& j, Route& v) {
  field(j, "kind", v.kind);
  field(j, "from", v.from);
  field(j, "to", v.to);
  field(j, "share", v.share);
}
OJson toOJson(const Route& v) {
  OJson j = OJson::object();
  j["kind"] = v.kind;
  omit(j, "from", v.from);
  omit(j, "to", v.to);
  omit(j, "share", v.share);
  return j;
}

void fromJSON(const Json& j, FileSpec& v) {
  field(j, "idx", v.idx);
  field(j, "name", v.name);
  field(j, "size", v.size);
  field(j, "mtime", v.mtime);
  field(j, "fp", v.fp);
  field(j, "prefix", v.prefix);
  field(j, "hash", v.hash);
  fieldOpt(j, "pin", v.pin);
  field(j, "dir", v.dir);
  field(j, "rel", v.rel);
}
OJson toOJson(const FileSpec& v) {
  OJson j = OJson::object();
  j["idx"] = v.idx;
  j["name"] = v.name;
  j["size"] = v.size;
  j["mtime"] = v.mtime;
  j["fp"] = v.fp;
  j["prefix"] = v.prefix;
  omit(j, "hash", v.hash);
  if (v.pin) j["pin"] = toOJson(*v.pin);
  omit(j, "dir", v.dir);
  omit(j, "rel", v.rel);
  return j;
}

void fromJSON(const Json& j, Job& v) {
  field(j, "id", v.id);
  field(j, "created", v.created);
  field(j, "label", v.label);
  field(j, "origin", v.origin);
  field(j, "files", v.files);
  field(j, "targets", v.targets);
  field(j, "guest", v.guest);
  field(j, "approved", v.approved);
  field(j, "copy", v.copy);
  field(j, "folder", v.folder);
  field(j, "stamp", v.stamp);
  field(j, "routes", v.routes);
}
OJson toOJson(const Job& v) {
  OJson j = OJson::object();
  j["id"] = v.id;
  j["created"] = v.created;
  j["label"] = v.label;
  j["origin"] = toOJson(v.origin);
  j["files"] = cuebolt::toOJson(v.files);
  j["targets"] = cuebolt::toOJson(v.targets);
  omit(j, "guest", v.guest);
  omit(j, "approved", v.approved);
  omit(j, "copy", v.copy);
  omit(j, "folder", v.folder);
  omit(j, "stamp", v.stamp);
  omit(j, "routes", v.routes);
  return j;
}

void fromJSON(const Json& j, JobRequest& v) {
  field(j, "paths", v.paths);
  field(j, "label", v.label);
  fieldOpt(j, "targets", v.targets);
  fieldOpt(j, "self", v.self);
  fieldOpt(j, "pin", v.pin);
  field(j, "approved", v.approved);
  field(j, "copy", v.copy);
  field(j, "root", v.root);
  field(j, "links", v.links);
}
OJson toOJson(const JobRequest& v) {
  OJson j = OJson::object();
  j["paths"] = cuebolt::toOJson(v.paths);
  j["label"] = v.label;
  if (v.targets) j["targets"] = cuebolt::toOJson(*v.targets);
  if (v.self) j["self"] = *v.self;
  if (v.pin) j["pin"] = toOJson(*v.pin);
  j["approved"] = v.approved;
  j["copy"] = v.copy;
  j["root"] = v.root;
  omit(j, "links", v.links);
  return j;
}

void fromJSON(const Json& j, Cand& v) {
  field(j, "key", v.key);
  field(j, "name", v.name);
  field(j, "path", v.path);
  field(j, "base", v.base);
  field(j, "slots", v.slots);
  field(j, "score", v.score);
}
OJson toOJson(const Cand& v) {
  OJson j = OJson::object();
  j["key"] = v.key;
  j["name"] = v.name;
  j["path"] = v.path;
  j["base"] = v.base;
  j["slots"] = cuebolt::toOJson(v.slots);
  j["score"] = v.score;
  return j;
}

void fromJSON(const Json& j, SlotFile& v) {
  field(j, "pos", v.pos);
  field(j, "path", v.path);
  field(j, "name", v.name);
  field(j, "empty", v.empty);
}
OJson toOJson(const SlotFile& v) {
  OJson j = OJson::object();
  j["pos"] = v.pos;
  j["path"] = v.path;
  j["name"] = v.name;
  omit(j, "empty", v.empty);
  return j;
}

void fromJSON(const Json& j, AppliedSlot& v) {
  field(j, "layer", v.layer);
  field(j, "clip", v.clip);
  field(j, "oldPath", v.oldPath);
  field(j, "newPath", v.newPath);
  field(j, "oldName", v.oldName);
  field(j, "wasEmpty", v.wasEmpty);
}
OJson toOJson(const AppliedSlot& v) {
  OJson j = OJson::object();
  j["layer"] = v.layer;
  j["clip"] = v.clip;
  j["oldPath"] = v.oldPath;
  j["newPath"] = v.newPath;
  j["oldName"] = v.oldName;
  omit(j, "wasEmpty", v.wasEmpty);
  return j;
}

void fromJSON(const Json& j, Item& v) {
  field(j, "phase", v.phase);
  field(j, "msg", v.msg);
  field(j, "done", v.done);
  field(j, "speed", v.speed);
  field(j, "slots", v.slots);
  field(j, "cands", v.cands);
  field(j, "warn", v.warn);
  field(j, "seq", v.seq);
  field(j, "at", v.at);
  field(j, "ph", v.ph);
  field(j, "old", v.old);
  field(j, "new", v.newPath);
  field(j, "media", v.media);
  field(j, "diff", v.diff);
  field(j, "doneAt", v.doned);
  field(j, "link", v.link);
  field(j, "wait", v.wait);
}
OJson toOJson(const Item& v) {
  OJson j = OJson::object();
  j["phase"] = v.phase;
  omit(j, "msg", v.msg);
  omit(j, "done", v.done);
  omit(j, "speed", v.speed);
  omit(j, "slots", v.slots);
  omit(j, "cands", v.cands);
  omit(j, "warn", v.warn);
  j["seq"] = v.seq;
  j["at"] = v.at;
  omit(j, "ph", v.ph);
  omit(j, "old", v.old);
  omit(j, "new", v.newPath);
  omit(j, "media", v.media);
  omit(j, "diff", v.diff);
  omit(j, "doneAt", v.doned);
  omit(j, "link", v.link);
  omit(j, "wait", v.wait);
  return j;
}

void fromJSON(const Json& j, Work& v) {
  field(j, "localPath", v.localPath);
  field(j, "verified", v.verified);
  field(j, "inPlace", v.inPlace);
  field(j, "choice", v.choice);
  field(j, "applied", v.applied);
  field(j, "manual", v.manual);
  field(j, "force", v.force);
  field(j, "undoing", v.undoing);
  fieldOpt(j, "intent", v.intent);
}
void fromJSON(const Json& j, std::optional<Work>& v) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  Work w = v.value_or(Work{});
  fromJSON(j, w);
  v = std::move(w);
}
OJson toOJson(const Work& v) {
  OJson j = OJson::object();
  omit(j, "localPath", v.localPath);
  omit(j, "verified", v.verified);
  omit(j, "inPlace", v.inPlace);
  omit(j, "choice", v.choice);
  omit(j, "applied", v.applied);
  omit(j, "manual", v.manual);
  omit(j, "force", v.force);
  omit(j, "undoing", v.undoing);
  if (v.intent) j["intent"] = toOJson(*v.intent);
  return j;
}
OJson toOJson(const std::optional<Work>& v) { return v ? toOJson(*v) : OJson(nullptr); }

void fromJSON(const Json& j, JobRec& v) {
  field(j, "job", v.job);
  field(j, "states", v.states);
  field(j, "work", v.work);
  field(j, "src", v.src);
  field(j, "seen", v.seen);
}
OJson toOJson(const JobRec& v) { return toOJson(v.job, v); }
OJson toOJson(const Job& job, const JobRec& v) {
  OJson j = OJson::object();
  j["job"] = toOJson(job);
  j["states"] = cuebolt::toOJson(v.states);
  omit(j, "work", v.work);
  omit(j, "src", v.src);
  j["seen"] = v.seen;
  return j;
}

void fromJSON(const Json& j, JobView& v) {
  field(j, "job", v.job);
  field(j, "states", v.states);
  field(j, "mine", v.mine);
}
OJson toOJson(const JobView& v) {
  OJson j = OJson::object();
  j["job"] = toOJson(v.job);
  j["states"] = cuebolt::toOJson(v.states);
  j["mine"] = v.mine;
  return j;
}

void fromJSON(const Json& j, EventMsg& v) {
  field(j, "job", v.job);
  field(j, "node", v.node);
  field(j, "idx", v.idx);
  field(j, "item", v.item);
}
OJson toOJson(const EventMsg& v) {
  OJson j = OJson::object();
  j["job"] = v.job;
  j["node"] = v.node;
  j["idx"] = v.idx;
  j["item"] = toOJson(v.item);
  return j;
}

}  // namespace cuebolt::node
