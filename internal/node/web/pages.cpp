#include "node/web/pages.h"

#include <cstddef>
#include <vector>

#include "base/gzip.h"

namespace cuebolt::node {

// The embedded page set (a source generated at build time).
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

const PageFile* findPageFile(std::string_view name) {
  for (size_t i = 0; i < kPageFileCount; ++i)
    if (kPageFiles[i].name == name) return &kPageFiles[i];
  return nullptr;
}

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string pageContentPolicy(std::string_view localAddr) {
  std::string img = "img-src 'self' data: blob:";
  std::string host, port;
  if (http::splitHostPort(localAddr, host, port) && !port.empty() &&
      port.find_first_not_of("0123456789") == std::string::npos)
    img += " http://*:" + port;
  return "default-src 'self'; script-src 'self'; style-src 'self'; " + img +
         "; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

namespace {

// Headers of every answer. An HTML answer also refuses to be framed by another
// site (or the operator page could be overlaid and clicked through), sends no
// referrer (the page address may carry a hand-off token), and carries the content
// policy: a name that slipped into markup unescaped still runs no script.
void commonHeaders(http::ResponseWriter& w, const http::Request& r, bool html) {
  auto& h = w.header();
  h.set("X-Content-Type-Options", "nosniff");
  if (html) {
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Content-Security-Policy", pageContentPolicy(r.localAddr));
  }
}

// Whether the answer is the file's compressed copy: when it has one and the caller
// takes gzip. A caller that asks for a range gets ranges of the plain bytes, which
// any client can put together. Either way the answer depends on Accept-Encoding,
// and says so to caches.
bool sendCompressed(http::ResponseWriter& w, const http::Request& r, const PageFile& f) {
  if (f.gzip.empty()) return false;
  w.header().add("Vary", "Accept-Encoding");
  if (r.headers.has("Range") || !http::acceptsGzip(r.headers)) return false;
  w.header().set("Content-Encoding", "gzip");
  return true;
}

void plainError(http::ResponseWriter& w, int status, const std::string& text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(status);
  w.write(text);
}

}  // namespace

std::string pageContentType(std::string_view name) {
  if (endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".png")) return "image/png";
  // A script's source map, read by the browser's tools.
  if (endsWith(name, ".map")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

std::string cleanPagePath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

void servePage(const PageHooks& hooks, http::ResponseWriter& w, http::Request& r) {
  const std::string token = r.query("t");
  if (!token.empty()) {
    // The token leaves the address bar in every case; only a caller elsewhere
    // needs a cookie (this machine is the operator anyway).
    const std::string role = hooks.tokenRole(token);
    commonHeaders(w, r, false);
    if (!role.empty() && !hooks.loopback(r)) hooks.grantSession(w, role);
    w.header().set("Location", "/");
    w.header().set("Content-Length", "0");
    w.writeHeader(302);
    return;
  }
  const std::string role = hooks.role(r);
  const char* name = role == "op" ? "index.html" : role == "guest" ? "guest.html" : "login.html";
  const PageFile* f = findPageFile(name);
  if (!f) {
    commonHeaders(w, r, false);
    plainError(w, 500, std::string("missing ") + name);
    return;
  }
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store");
  commonHeaders(w, r, true);
  const std::string_view body = sendCompressed(w, r, *f) ? f->gzip : f->bytes;
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  w.write(body);
}

void serveStatic(const PageHooks& hooks, http::ResponseWriter& w, http::Request& r) {
  const std::string p = cleanPagePath(r.path);
  const PageFile* f = nullptr;
  if (p == "/" || p == "/index.html") {
    w.header().set("Cache-Control", "no-cache");
  } else {
    f = findPageFile(std::string_view(p).substr(1));
  }
  // Any path that names no page file gets the operator page's markup, so a page
  // address the browser keeps (a reload deep in a view) still opens the page.
  if (!f) f = findPageFile("index.html");
  if (!f) {
    commonHeaders(w, r, false);
    plainError(w, 500, "missing index.html");
    return;
  }
  const std::string type = pageContentType(f->name);
  commonHeaders(w, r, endsWith(f->name, ".html"));
  if (sendCompressed(w, r, *f))
    hooks.serveBytes(w, r, f->gzip, type, f->gzipETag);
  else
    hooks.serveBytes(w, r, f->bytes, type, f->etag);
}

}  // namespace cuebolt::node
