#include "node/common/config.h"


#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/tempfiles.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "node/common/fsutil.h"
#include "sys/fileinfo.h"
#include "sys/folders.h"
#include "sys/host.h"
#include "sys/wide.h"

namespace cuebolt::node {

namespace {

constexpr int kDefaultPort = 40404;
constexpr int kDefaultResolumePort = 8080;
constexpr size_t kNameMax = 40;
constexpr size_t kSongTitleMax = 60;
constexpr size_t kSongNamesMax = 2000;
constexpr size_t kLinksMax = 64;
constexpr size_t kRemotesMax = 16;

const char* const kLinkKinds[] = {"thunderbolt", "direct", "ethernet", "manual", "other", "wifi"};

// The first max code points of s.
std::string cutRunes(const std::string& s, size_t max) {
  size_t i = 0;
  for (size_t n = 0; n < max && i < s.size(); ++n) decodeUTF8(s, i);
  return s.substr(0, i);
}

bool portOK(int p) { return p >= 1 && p <= 65535; }

std::string toUpperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A locked-slot entry as typed ("l1 c2", "L1·C2") in its key form.
std::string slotKeyForm(const std::string& entry) {
  std::string t = trimSpace(entry);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ' ') continue;
    if (t.compare(i, 2, "\xC2\xB7") == 0) {  // U+00B7 middle dot
      ++i;
      continue;
    }
    out += t[i];
  }
  return toUpperASCII(std::move(out));
}

bool isLinkKind(const std::string& v) {
  for (const char* k : kLinkKinds)
    if (v == k) return true;
  return false;
}

std::vector<RemoteRes> sanitizeRemotes(const std::vector<RemoteRes>& in) {
  std::vector<RemoteRes> out;
  std::set<std::string> seen;
  for (const RemoteRes& r0 : in) {
    RemoteRes r = r0;
    r.id = trimSpace(r.id);
    if (r.id.empty()) r.id = "res-" + newKey().substr(0, 12);
    // Each machine keeps its own folder: an id whose folder name is already taken
    // ("a.b" after "a_b") is dropped like a repeated id, so removing one machine
    // never deletes another's data.
    std::string folder = remoteFolderName(r.id);
    if (seen.count(folder) || out.size() >= kRemotesMax) continue;
    seen.insert(folder);
    r.hosts = cleanList(r.hosts, 8);
    r.share = cleanList(r.share, 8);
    r.remoteDir = trimSpace(r.remoteDir);
    r.name = cutRunes(trimSpace(r.name), kNameMax);
    if (r.name.empty()) {
      r.name = "Máy Resolume";
      if (!r.hosts.empty()) r.name += " " + r.hosts.front();
    }
    if (!portOK(r.port)) r.port = kDefaultResolumePort;
    out.push_back(std::move(r));
  }
  return out;
}

// The copy handed out by the store: every list and map is its own.
Config copyOut(const Config& c) {
  Config out = c;
  if (out.excluded && out.excluded->empty()) out.excluded.reset();
  return out;
}

}  // namespace

std::string remoteFolderName(std::string_view id) {
  std::string out = "remote-";
  for (char ch : id) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    out += keep ? ch : '_';
  }
  return out;
}

std::vector<std::string> cleanList(const std::vector<std::string>& in, size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& e : in) {
    if (out.size() >= max) break;
    std::string t = trimSpace(e);
    if (t.empty() || seen.count(t)) continue;
    seen.insert(t);
    out.push_back(std::move(t));
  }
  return out;
}

std::string slotKey(int layer, int clip) {
  return "L" + std::to_string(layer) + "C" + std::to_string(clip);
}

std::string layerKey(int layer) { return "L" + std::to_string(layer); }

std::string slotKeyOf(std::string_view text) {
  std::string k = slotKeyForm(std::string(text));
  return isSlotKey(k) ? k : std::string();
}

bool isSlotKey(std::string_view s) {
  auto digits = [&](size_t& i, size_t max) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start && i - start <= max;
  };
  size_t i = 0;
  if (s.empty() || s[i++] != 'L' || !digits(i, 4)) return false;
  if (i == s.size()) return true;
  if (s[i++] != 'C' || !digits(i, 5)) return false;
  return i == s.size();
}

std::string normSongKey(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty() || t.size() > 4) return {};
  for (char c : t)
    if (c < '0' || c > '9') return {};
  size_t z = t.find_first_not_of('0');
  return z == std::string::npos ? std::string("0") : t.substr(z);
}

Config defaultConfig() {
  Config c;
  c.nodeName = sys::hostname();
  c.mediaRoot = sys::defaultMediaRoot();
  return c;
}

void Config::sanitize() {
  // A name is shown, logged and announced: control characters never stay in it.
  nodeName = trimSpace(stripControl(nodeName));
  if (nodeName.empty()) nodeName = sys::hostname();
  nodeName = cutRunes(nodeName, kNameMax);

  group = trimSpace(group);
  if (group.empty()) group = "cbt";

  if (!portOK(httpPort)) httpPort = kDefaultPort;
  if (!portOK(discoveryPort)) discoveryPort = kDefaultPort;

  resolumeHost = trimSpace(resolumeHost);
  if (resolumeHost.empty()) resolumeHost = "127.0.0.1";
  if (!portOK(resolumePort)) resolumePort = kDefaultResolumePort;

  mediaRoot = trimSpace(mediaRoot);
  // A folder with a control character is no path this node opens.
  if (mediaRoot.empty() || hasControl(mediaRoot)) mediaRoot = sys::defaultMediaRoot();
  if (hasControl(watchPath)) {
    watchPath.clear();
    watchEnabled = false;
  }

  if (livePolicy != "now" && livePolicy != "skip" && livePolicy != "wait") livePolicy = "wait";

  if (speedLimitMBps < 0) speedLimitMBps = 0;
  if (rescanMinutes < 0) rescanMinutes = 0;

  manualPeers = cleanList(manualPeers, SIZE_MAX);

  std::vector<Rule> keptRules;
  for (const Rule& r : rules) {
    std::string key = trimSpace(r.key);
    if (key.empty() || r.layer <= 0 || r.clip <= 0) continue;
    keptRules.push_back(Rule{std::move(key), r.layer, r.clip});
  }
  rules = std::move(keptRules);

  std::vector<std::string> slots;
  for (const std::string& e : lockedSlots) {
    std::string k = slotKeyOf(e);
    if (k.empty()) continue;
    bool dup = false;
    for (const auto& s : slots) dup = dup || s == k;
    if (!dup) slots.push_back(std::move(k));
  }
  lockedSlots = std::move(slots);

  if (songNames && !songNames->empty()) {
    std::map<std::string, std::string> names;
    for (const auto& [k, v] : *songNames) {
      std::string key = normSongKey(k);
      std::string title = trimSpace(v);
      if (key.empty() || title.empty() || names.size() >= kSongNamesMax) continue;
      names[key] = cutRunes(title, kSongTitleMax);
    }
    songNames = std::move(names);
  }

  if (sessionKey.size() != 64) sessionKey = newKey();

  copyExcluded = cleanList(copyExcluded, 64);

  if (!links.empty()) {
    std::map<std::string, std::string> kept;
    for (const auto& [k, v] : links) {
      std::string key = trimSpace(k);
      if (key.empty() || !isLinkKind(v) || kept.size() >= kLinksMax) continue;
      kept[key] = v;
    }
    links = std::move(kept);
  }

  resolumeAlt = cleanList(resolumeAlt, 8);
  shareLocal = cleanList(shareLocal, 24);
  shareRemote = trimSpace(shareRemote);

  remotes = sanitizeRemotes(remotes);
}

bool Config::slotLocked(int layer, int clip) const {
  std::string slot = slotKey(layer, clip);
  std::string wholeLayer = layerKey(layer);
  for (const auto& s : lockedSlots)
    if (s == slot || s == wholeLayer) return true;
  return false;
}

Config ConfigStore::get() const {
  ReaderLock lk(mu_);
  return copyOut(cfg_);
}

Config ConfigStore::update(const std::function<void(Config&)>& change) {
  WriterLock lk(mu_);
  // The change works on a copy, so one that throws leaves the store as it was.
  Config next = cfg_;
  change(next);
  next.nodeId = cfg_.nodeId;
  next.sanitize();
  cfg_ = std::move(next);
  saveLocked();
  return copyOut(cfg_);
}

void ConfigStore::setId(const std::string& id) {
  WriterLock lk(mu_);
  if (id.empty() || id == cfg_.nodeId) return;
  cfg_.nodeId = id;
  try {
    saveLocked();
  } catch (const Error&) {
    // The id is in effect; the next save writes it.
  }
}

void ConfigStore::saveLocked() {
  std::string text = dumpJSONIndent(toOJson(cfg_));
  if (!onDisk_.empty() && text == onDisk_) return;
  writeFileAtomic(path_, text, 0600);
  onDisk_ = std::move(text);
}

std::unique_ptr<ConfigStore> loadConfig(const fs::path& dir) {
  if (auto fail = makeDirs(dir, 0700))
    throw Error(std::string(fail->call) + " " + fail->path + ": " + std::strerror(fail->err));
  fs::path path = dir / "config.json";
  Config cfg = defaultConfig();
  // Left by a save the process did not live to finish; they hold the session key.
  removeStaleTemporaries(path);

  std::optional<std::string> data;
  std::error_code ec;
  // Something else than a file under the name (a folder) is unreadable, not broken:
  // there are no bytes to keep.
  if (!fs::exists(path, ec) || fs::is_regular_file(path, ec)) {
    try {
      data = readFile(path);
    } catch (const Error&) {
      // Absent or unreadable: the defaults stay.
    }
  }
  if (data) {
    try {
      fromJSON(parseJSON(*data), cfg);
    } catch (const std::exception&) {
      // Kept for the user to recover by hand; the node goes on with the defaults.
      fs::path broken = path;
      broken += ".broken";
      try {
        writeFileAtomic(broken, *data, 0600);
      } catch (const Error&) {
      }
      cfg = defaultConfig();
    }
  }

  if (cfg.nodeId.empty()) cfg.nodeId = newId();
  // Older files had one exclusion list for both boxes; the copy box starts from it.
  if (cfg.boxes == 0) {
    if (cfg.excluded) {
      for (const auto& id : *cfg.excluded) {
        bool has = false;
        for (const auto& e : cfg.copyExcluded) has = has || e == id;
        if (!has) cfg.copyExcluded.push_back(id);
      }
    }
    cfg.boxes = 1;
  }
  cfg.sanitize();

  std::unique_ptr<ConfigStore> store(new ConfigStore(path, std::move(cfg)));
  WriterLock lk(store->mu_);
  if (data) store->onDisk_ = std::move(*data);  // kept as it is when it reads as the record it holds
  store->saveLocked();
  lk.unlock();
  return store;
}

}  // namespace cuebolt::node
