#pragma once
// Which files of this machine pages may look at and listen to, and as what type.
//
// A page shows these replies on this node's own address, so none of them may be
// something a browser would run: files are served only from the places this node
// itself put or found media, with a type taken from the name and never guessed by
// the browser (nosniff); a peer's reply passes through only as a picture, video,
// audio, plain bytes or JSON.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace cuebolt::node {

struct Api;

// The content type of a media file by its extension; "application/octet-stream"
// for any other.
std::string mediaType(std::string_view path);

// The path of the file, links resolved, when this node may serve it, else nothing:
// an absolute media path reachable here, under the media folder (and still under
// it once links are resolved), the file of a clip cell, or a path a stored job
// records for this node itself (its sources, its work records, and the item states
// under this node's own id); what a link leads to must bear a media name too.
// Callers open the returned path without following links, never the text they
// were given.
std::optional<std::string> servable(Api& n, const std::string& path);

// The content type a proxied reply may carry to a page: the peer's own type when
// it is a picture (SVG excluded), video, audio, plain bytes or JSON, else
// "application/octet-stream".
std::string passableType(std::string_view peerType);

// How long a proxied reply may wait for the next bytes of the peer before it
// gives up (30 s; tests shorten it).
Duration proxySilence();
void setProxySilence(Duration d);

}  // namespace cuebolt::node
