/*
 * Writes a ShareState out as an ordered JSON object and fills one from JSON through matching keys.
 * Path, kind and ok are written in every case, while host and err appear only when they hold text.
 */
#include "node/remote/shares.h"

#include "base/json.h"
#include "node/common/config.h"

namespace cuebolt::node {

OJson toOJson(const ShareState& s) {
  OJson j = OJson::object();
  j["path"] = s.path;
  if (!s.host.empty()) j["host"] = s.host;
  j["kind"] = s.kind;
  j["ok"] = s.ok;
  if (!s.err.empty()) j["err"] = s.err;
  return j;
}

// Reads the same five keys that toOJson writes, straight into the members of s, so a key renamed
// in one function must be renamed in the other.
void fromJSON(const Json& j, ShareState& s) {
  field(j, "path", s.path);
  field(j, "host", s.host);
  field(j, "kind", s.kind);
  field(j, "ok", s.ok);
  field(j, "err", s.err);
}

// Bodies below are placeholders until the share layer lands.
std::vector<std::string> shareList(const RemoteRes& r) { return r.share; }
ShareKind shareKind(const std::string&, const std::vector<netx::Iface>&) { return {"", "other"}; }
void writable(const std::string&, Duration) { throw Error("chưa có"); }
void statDir(const std::string&, Duration) { throw Error("chưa có"); }
std::string onDisk(const std::string& path) { return path; }
std::vector<std::string> splitAnyPath(const std::string&) { return {}; }
std::string joinRoot(const std::string&, const std::vector<std::string>&) { return {}; }
std::string guessRemoteDir(const std::vector<std::string>&, const std::string&) { return {}; }
void setShareProbeHook(std::function<void(const std::string&)>) {}

}  // namespace cuebolt::node
