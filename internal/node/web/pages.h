#pragma once
// Page serving: the browser pages of the node, built into the program.
//
// `servePage` answers the page address ("/" and "/index.html") with the page of
// the caller's role and turns a hand-off link (?t=token) into a session cookie;
// `serveStatic` answers every other GET path with the page file of that name, or
// with the operator page's markup for a path that names none. Neither checks a
// role: the pages hold no data, and every call they make passes the page API's
// guards.
//
// RULE: pages read only the page files and what the hooks tell; what they show of
// jobs, peers and Resolume comes to the browser through the page API.
#include <functional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace cuebolt::node {

// A file of the embedded page set, with the entity tag of its bytes: the markup,
// stylesheets and pictures of the page folder, and each page's one script (its
// modules bundled at build time) with its source map. The text files also come
// gzip-compressed, with a tag of their own.
struct PageFile {
  std::string_view name;  // "app.js", "app.js.map", "app.css": the name it is served under
  std::string_view bytes;
  std::string_view etag;      // quoted
  std::string_view gzip;      // empty when the file has no compressed copy
  std::string_view gzipETag;  // quoted; empty without a compressed copy
};
// The page file of that name, or nullptr.
const PageFile* findPageFile(std::string_view name);
// Content type by the name's extension ("application/octet-stream" when unknown).
std::string pageContentType(std::string_view name);
// The Content-Security-Policy of every HTML answer, for a connection that arrived
// at localAddr ("ip:port"). Scripts, styles and calls come only from the node
// itself; no inline script, style attribute or event handler attribute runs.
// Pictures may also come from any address at the node's own port: a guest page
// that lost its address probes the node's other addresses with a picture, and
// those change with the network, so they cannot be listed when the page loads.
std::string pageContentPolicy(std::string_view localAddr);

// What page serving needs of sessions and byte serving, given by the route table.
struct PageHooks {
  // The caller's role: "op", "guest" or "".
  std::function<std::string(const http::Request&)> role;
  // The role a hand-off token grants ("" for no valid token).
  std::function<std::string(const std::string& token)> tokenRole;
  // Whether the caller is on the loopback address.
  std::function<bool(const http::Request&)> loopback;
  // Sets a fresh 12-hour session cookie for the role.
  std::function<void(http::ResponseWriter&, const std::string& role)> grantSession;
  // Answers with the bytes of the entity tag etag: conditional requests, ranges,
  // HEAD. The caller has set the headers it wants besides the content's own.
  std::function<void(http::ResponseWriter&, const http::Request&, std::string_view bytes,
                     const std::string& contentType, std::string_view etag)>
      serveBytes;
};

void servePage(const PageHooks& hooks, http::ResponseWriter& w, http::Request& r);
void serveStatic(const PageHooks& hooks, http::ResponseWriter& w, http::Request& r);

// The request path with duplicate separators, "." and ".." removed; always starts
// with "/".
std::string cleanPagePath(std::string_view path);

}  // namespace cuebolt::node
