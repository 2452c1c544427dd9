/*
 * Renames the node and sets song titles on request. A handler decodes the JSON body, the matching
 * function trims and checks the values and stores them through the configuration store, and then
 * the hub is told. Bad input comes back as a 400 reply.
 */
#include "node/names.h"

#include "base/text.h"
#include "node/config.h"
#include "node/handlers.h"
#include "node/hub.h"
#include "node/log.h"
#include "node/node.h"
#include "node/reply.h"

namespace cuebolt::node {

void fromJSON(const Json& j, renameReq& v) {
  field(j, "node", v.node);
  field(j, "name", v.name);
}

void fromJSON(const Json& j, songNameReq& v) {
  field(j, "song", v.song);
  field(j, "name", v.name);
}

void rename(Node& n, const std::string& name) {
  std::string want = trimSpace(name);
  if (want.empty()) throw Error("tên máy không được để trống", 400);
  // Read before the update, since both the test for a real change and the log line need the old
  // name.
  const std::string old = n.cfg().Get().nodeName;
  // The store cuts the name to its length limit; what it keeps is the new name.
  Config after = n.cfg().Update([&](Config& c) { c.nodeName = want; });
  if (after.nodeName == old) return;
  n.log().Infof("đổi tên máy: {} → {}", old, after.nodeName);
  n.kickDiscovery();
  n.hub().Status();
}

// An empty title removes the song's entry, and a song that normalises to nothing is refused before
// anything is stored. Unlike a rename, the status goes out even when nothing changed.
void setSongName(Node& n, const std::string& song, const std::string& title) {
  std::string key = NormSongKey(song);
  if (key.empty()) throw Error("số bài không hợp lệ", 400);
  std::string t = trimSpace(title);
  // A new map each time: a reader holding the old configuration never sees this one
  // change under it.
  n.cfg().Update([&](Config& c) {
    std::map<std::string, std::string> names = c.songNames.value_or(std::map<std::string, std::string>{});
    if (t.empty())
      names.erase(key);
    else
      names[key] = t;
    c.songNames = std::move(names);
  });
  n.hub().Status();
}

void hRename(Node& n, ResponseWriter& w, Request& r) {
  renameReq req;
  // A decoding error gets a fixed text here, while the second block passes on the text thrown by
  // rename.
  try {
    readJSON(r, req, 4096);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  try {
    rename(n, req.name);
  } catch (const Error& e) {
    return writeErr(w, 400, e.text());
  }
  writeOK(w);
}

void hSongName(Node& n, ResponseWriter& w, Request& r) {
  songNameReq req;
  try {
    readJSON(r, req, 4096);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  try {
    setSongName(n, req.song, req.name);
  } catch (const Error& e) {
    return writeErr(w, 400, e.text());
  }
  writeOK(w);
}

}  // namespace cuebolt::node
