#pragma once
// Machine names and song titles, changed by the operator for the whole group.
//
// A machine's display name is its configured `nodeName`; another node's page may
// change it through the peer route. A song title belongs to a song key (the
// canonical song number, normSongKey) in `songNames`; the operator's node stores it
// and passes it on to every online peer, one after the other.
#include <string>

#include "base/json.h"
#include "node/api/api.h"

namespace cuebolt::node {

struct RenameReq {
  std::string node;  // the machine to rename; empty = this node
  std::string name;
  static constexpr auto kFields = std::tuple{field("node", &RenameReq::node), field("name", &RenameReq::name)};
};

struct SongNameReq {
  std::string song;  // a song number as typed
  std::string name;  // the title; empty = back to the automatic title
  static constexpr auto kFields = std::tuple{field("song", &SongNameReq::song), field("name", &SongNameReq::name)};
};

// Renames this node. Throws Error 400 "tên máy không được để trống" for a blank
// name, or the configuration store's save error (the new name is then in effect in
// memory). A name that sanitizes to the current one changes nothing further;
// otherwise the change is logged, announced at once and shown on the pages.
void rename(Api& n, const std::string& name);

// Sets (or, with a blank title, removes) the title of a song on this node. Throws
// Error 400 "số bài không hợp lệ" for a song number that is not 1 to 4 digits, or
// the store's save error.
void setSongName(Api& n, const std::string& song, const std::string& title);

}  // namespace cuebolt::node
