#pragma once
// The node's settings: one record, stored as config.json in the configuration
// folder, held in memory by one ConfigStore for the node's whole life.
//
// The file lists the keys in the order of the record's field list below, indented
// two spaces, with no line end after the closing brace. Keys marked IfEmpty::Omit
// are left out when false, zero or empty; every other key is always written, an
// empty list as null. Two values keep the difference between absent and empty
// because the file round-trips it: `excluded` (never rebuilt, so [] read stays [])
// and `songNames` (absent is null, empty is {}). Whole numbers saturate when read,
// so that an absurd port fails sanitize's range check instead of wrapping into a
// valid one.
//
// Every change goes through ConfigStore::update, which brings each field back into
// its allowed range (sanitize) and saves the file atomically, mode 0600: the file
// holds the session key and the password records.
//
// FOLDER node/common: what every other folder uses: the configuration store, the
// log, versions, the records peers and files exchange, file helpers, the reply
// writers and task supervision. It includes no other folder of the node.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "base/locks.h"

namespace cuebolt::node {

using cuebolt::fromJSON;
using cuebolt::toOJson;

// A manual placement rule: a name key sent to one clip slot.
struct Rule {
  std::string key;
  int layer = 0;
  int clip = 0;
  static constexpr auto kFields = std::tuple{
      field("key", &Rule::key),
      field("layer", &Rule::layer, Num::Saturate),
      field("clip", &Rule::clip, Num::Saturate),
  };
};

// An agentless Resolume machine this node stands in for.
struct RemoteRes {
  std::string id;
  std::string name;
  std::vector<std::string> hosts;
  int port = 0;
  std::vector<std::string> share;
  std::string remoteDir;
  bool off = false;
  static constexpr auto kFields = std::tuple{
      field("id", &RemoteRes::id),
      field("name", &RemoteRes::name),
      field("hosts", &RemoteRes::hosts, IfEmpty::Null),
      field("port", &RemoteRes::port, Num::Saturate),
      field("share", &RemoteRes::share, IfEmpty::Null),
      field("remoteDir", &RemoteRes::remoteDir),
      field("off", &RemoteRes::off, IfEmpty::Omit),
  };
};

struct Config {
  std::string nodeId;
  std::string nodeName;
  std::string group = "cbt";
  int httpPort = 40404;
  int discoveryPort = 40404;
  bool useResolume = true;
  std::string resolumeHost = "127.0.0.1";
  int resolumePort = 8080;
  std::string mediaRoot;
  bool receive = true;
  bool autoApply = true;
  std::string livePolicy = "wait";
  bool restoreSettings = true;
  bool keepSelection = true;
  bool copyLocal = false;
  int64_t speedLimitMBps = 300;
  std::vector<std::string> manualPeers;
  std::optional<std::vector<std::string>> excluded;
  bool selfOff = false;
  std::vector<std::string> copyExcluded;
  int boxes = 0;
  std::map<std::string, std::string> links;
  bool lockDrop = false;
  bool lockCopy = false;
  bool watchEnabled = false;
  std::string watchPath;
  std::vector<Rule> rules;
  int rescanMinutes = 10;
  bool autostart = false;
  bool lowPriority = true;
  bool noRealtime = false;
  bool noSameFile = false;
  bool noRelay = false;
  bool locked = false;
  std::vector<std::string> lockedSlots;
  bool keepClipName = true;
  bool saveBeside = false;
  bool holdMismatch = true;
  bool dxvOnly = true;
  std::string guestPass;
  bool guestOff = false;
  std::string adminPass;
  std::string sessionKey;
  std::optional<std::map<std::string, std::string>> songNames;
  std::vector<RemoteRes> remotes;
  bool agentless = false;
  std::vector<std::string> resolumeAlt;
  std::vector<std::string> shareLocal;
  std::string shareRemote;

  static constexpr auto kFields = std::tuple{
      field("nodeId", &Config::nodeId),
      field("nodeName", &Config::nodeName),
      field("group", &Config::group),
      field("httpPort", &Config::httpPort, Num::Saturate),
      field("discoveryPort", &Config::discoveryPort, Num::Saturate),
      field("useResolume", &Config::useResolume),
      field("resolumeHost", &Config::resolumeHost),
      field("resolumePort", &Config::resolumePort, Num::Saturate),
      field("mediaRoot", &Config::mediaRoot),
      field("receive", &Config::receive),
      field("autoApply", &Config::autoApply),
      field("livePolicy", &Config::livePolicy),
      field("restoreSettings", &Config::restoreSettings),
      field("keepSelection", &Config::keepSelection),
      field("copyLocal", &Config::copyLocal),
      field("speedLimitMBps", &Config::speedLimitMBps, Num::Saturate),
      field("manualPeers", &Config::manualPeers, IfEmpty::Null),
      field("excluded", &Config::excluded),
      field("selfOff", &Config::selfOff, IfEmpty::Omit),
      field("copyExcluded", &Config::copyExcluded, IfEmpty::Omit),
      field("boxes", &Config::boxes, IfEmpty::Omit, Num::Saturate),
      field("links", &Config::links, IfEmpty::Omit),
      field("lockDrop", &Config::lockDrop, IfEmpty::Omit),
      field("lockCopy", &Config::lockCopy, IfEmpty::Omit),
      field("watchEnabled", &Config::watchEnabled),
      field("watchPath", &Config::watchPath),
      field("rules", &Config::rules, IfEmpty::Null),
      field("rescanMinutes", &Config::rescanMinutes, Num::Saturate),
      field("autostart", &Config::autostart),
      field("lowPriority", &Config::lowPriority),
      field("noRealtime", &Config::noRealtime),
      field("noSameFile", &Config::noSameFile),
      field("noRelay", &Config::noRelay),
      field("locked", &Config::locked),
      field("lockedSlots", &Config::lockedSlots, IfEmpty::Null),
      field("keepClipName", &Config::keepClipName),
      field("saveBeside", &Config::saveBeside),
      field("holdMismatch", &Config::holdMismatch),
      field("dxvOnly", &Config::dxvOnly),
      field("guestPass", &Config::guestPass),
      field("guestOff", &Config::guestOff),
      field("adminPass", &Config::adminPass),
      field("sessionKey", &Config::sessionKey),
      field("songNames", &Config::songNames),
      field("remotes", &Config::remotes, IfEmpty::Omit),
      field("agentless", &Config::agentless, IfEmpty::Omit),
      field("resolumeAlt", &Config::resolumeAlt, IfEmpty::Omit),
      field("shareLocal", &Config::shareLocal, IfEmpty::Omit),
      field("shareRemote", &Config::shareRemote, IfEmpty::Omit),
  };

  // Brings every field back into its allowed range, in place.
  void sanitize();
  // Whether lockedSlots holds the slot (layer, clip) or its whole layer.
  bool slotLocked(int layer, int clip) const;
};

// The defaults; nodeName is the computer's name and mediaRoot the default media
// folder, asked of the system at each call. nodeId and sessionKey are empty.
Config defaultConfig();

// Reading (fromJSON, from the field lists) merges: a key present replaces its field
// (a map given as an object adds to the stored map), a missing key keeps it, null
// clears a list or map; a value of the wrong type throws Error.

// Trims each entry, drops empty ones and repeats, keeps the order, stops at max.
std::vector<std::string> cleanList(const std::vector<std::string>& in, size_t max);

// The configuration folder name of an agentless machine's embedded node, inside the
// host's folder: "remote-" and the id with every character but the ASCII letters,
// digits, "_" and "-" replaced by "_" (so it never holds a separator or "..").
// Machine ids whose names collide are dropped by sanitize.
std::string remoteFolderName(std::string_view id);

// Slot keys: "L<layer>C<clip>" names one clip slot, "L<layer>" a whole layer.
std::string slotKey(int layer, int clip);
std::string layerKey(int layer);
// Whether s has the form of a slot or layer key: "L" and 1 to 4 digits, then
// optionally "C" and 1 to 5 digits.
bool isSlotKey(std::string_view s);
// A slot or layer key as typed ("l2 c3", "L2·C3") in the form lockedSlots stores:
// trimmed, blanks and middle dots dropped, upper-cased. Empty when that form is no
// slot key. The configuration cleans its stored entries with the same rule, so a key
// read here compares equal to the entry it names.
std::string slotKeyOf(std::string_view text);

// A song key: the trimmed text must be 1 to 4 ASCII digits; leading zeros go ("0"
// stays for zeros only). Anything else gives "" (invalid).
std::string normSongKey(std::string_view text);

// The one holder of the configuration. get calls run together; update and setId
// run alone, and the save happens inside the write lock, so writes of the file
// never interleave and follow the order of updates.
class ConfigStore {
 public:
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A copy the caller may keep and change. An empty `excluded` comes back absent.
  Config get() const;

  // Runs fn on the stored record under the lock and returns what it returns: for
  // a caller on a hot path that needs a field or two, where a copy of the whole
  // record costs more than the work. fn must not call the store.
  template <class F>
  auto read(F&& fn) const {
    ReaderLock lk(mu_);
    return fn(static_cast<const Config&>(cfg_));
  }

  // Runs change on the stored record (the node id is put back afterwards),
  // sanitizes, saves, and returns a copy of the result. When the save fails the
  // change stays in memory and the save's Error is thrown. change must not call
  // the store.
  Config update(const std::function<void(Config&)>& change);

  // Sets the node id when id is not empty and differs; saves (a failure is ignored).
  void setId(const std::string& id);

  // Full path of config.json.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::unique_ptr<ConfigStore> loadConfig(const std::filesystem::path& dir);
  ConfigStore(std::filesystem::path path, Config cfg)
      : path_(std::move(path)), cfg_(std::move(cfg)) {}
  // Writes the record unless the file holds it already, as last written or read:
  // a start that changes nothing (the same --port, a record already sanitized)
  // syncs nothing before the node answers.
  void saveLocked() CUEBOLT_REQUIRES(mu_);

  mutable SharedMutex mu_;
  const std::filesystem::path path_;
  Config cfg_ CUEBOLT_GUARDED_BY(mu_);
  std::string onDisk_ CUEBOLT_GUARDED_BY(mu_);  // the file's text as last written or read; "" when unknown
};

// Loads the configuration of a folder, creating the folder (0700) when missing. A
// file that does not read as a configuration is kept beside it with ".broken"
// appended and the defaults are used. The record gets a node id when it has none,
// is sanitized and saved at once. Throws Error when the folder cannot be made or
// the file cannot be saved.
std::unique_ptr<ConfigStore> loadConfig(const std::filesystem::path& dir);

}  // namespace cuebolt::node
