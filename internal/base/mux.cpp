/*
 * Routes a request to the handler whose method and path pattern fit it best. Registration parses
 * each pattern once into segments and flags; lookup splits the request path the same way, tests it
 * against each route and keeps the most specific match. Serving refuses control characters first,
 * then runs the match, or answers 405 when the path fits only under other methods and 404 when it
 * fits none.
 */
#include "base/mux.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/text.h"

namespace cuebolt::http {

namespace {
// "/a/b/" -> {"a","b"} with trailingSlash; "/" -> {} with trailingSlash.
std::vector<std::string> pathParts(const std::string& path, bool& trailingSlash) {
  std::vector<std::string> parts;
  trailingSlash = !path.empty() && path.back() == '/';
  std::string_view p(path);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return parts;
  return split(p, '/');
}
}  // namespace

void Mux::handle(const std::string& pattern, Handler h, Runs runs) {
  auto sp = pattern.find(' ');
  if (sp == std::string::npos) throw Error("bad pattern " + pattern);
  Route rt;
  rt.method = pattern.substr(0, sp);
  std::string path = pattern.substr(sp + 1);
  // The "{$}" ending pins the pattern to the path itself: "/a/{$}" is cut to "/a/" and matches
  // "/a/" but not "/a/b".
  if (endsWith(path, "/{$}")) {
    rt.endOnly = true;
    path = path.substr(0, path.size() - 3);  // keep the slash before it
  }
  bool trailing = false;
  for (auto& part : pathParts(path, trailing)) {
    Seg s;
    // The size test leaves "{}" as literal text, so a wildcard has at least one character of name.
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      s.wild = true;
      s.text = part.substr(1, part.size() - 2);
    } else {
      s.text = part;
    }
    rt.segs.push_back(std::move(s));
  }
  // A pattern ending in a slash covers the whole subtree; "/" has no segments and so matches every
  // path that starts with a slash.
  rt.prefix = trailing && !rt.endOnly;
  rt.handler = std::move(h);
  rt.runs = runs;
  routes_.push_back(std::move(rt));
}

bool Mux::matches(const Route& rt, const std::vector<std::string>& parts, bool trailingSlash,
                  std::map<std::string, std::string>* params) {
  if (rt.prefix) {
    if (parts.size() < rt.segs.size()) return false;
    // "/a/" matches "/a/" and below, not "/a" itself.
    if (parts.size() == rt.segs.size() && !trailingSlash && !rt.segs.empty()) return false;
  } else if (rt.endOnly) {
    if (parts.size() != rt.segs.size() || (!trailingSlash && !rt.segs.empty())) return false;
    if (rt.segs.empty() && !parts.empty()) return false;
  } else {
    if (parts.size() != rt.segs.size() || trailingSlash) return false;
  }
  for (size_t i = 0; i < rt.segs.size(); ++i) {
    if (rt.segs[i].wild) {
      // Written before the later segments are compared, so a failed match can leave entries
      // behind; pass a map only for a route known to match.
      if (params) (*params)[rt.segs[i].text] = parts[i];
    } else if (rt.segs[i].text != parts[i]) {
      return false;
    }
  }
  return true;
}

// The first position where just one side is a wildcard decides: for "/a/b", "/a/{x}" beats
// "/{x}/b". After that an exact pattern beats a subtree, and then more segments win, so "/a/b/"
// beats "/a/".
bool Mux::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segs[i].wild != b.segs[i].wild) return !a.segs[i].wild;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  return a.segs.size() > b.segs.size();
}

const Mux::Route* Mux::best(std::string_view method, const std::string& path, std::vector<std::string>* parts,
                            bool* trailing, std::vector<std::string>* allow) const {
  *parts = pathParts(path, *trailing);
  if (path.empty() || path.front() != '/') return nullptr;
  const Route* best = nullptr;
  std::set<std::string> methods;
  for (auto& rt : routes_) {
    if (!matches(rt, *parts, *trailing, nullptr)) continue;
    // A GET route also answers HEAD, which is why HEAD joins the allowed methods below.
    bool methodOK = rt.method == method || (rt.method == "GET" && method == "HEAD");
    if (!methodOK) {
      methods.insert(rt.method);
      if (rt.method == "GET") methods.insert("HEAD");
      continue;
    }
    // On a tie the route registered earlier stays.
    if (!best || moreSpecific(rt, *best)) best = &rt;
  }
  // The set gives the methods sorted and without duplicates; the list is left untouched when a
  // route was found.
  if (!best && allow) allow->assign(methods.begin(), methods.end());
  return best;
}

const Handler* Mux::match(Request& r, std::vector<std::string>* allow) const {
  bool trailing = false;
  std::vector<std::string> parts;
  const Route* rt = best(r.method, r.path, &parts, &trailing, allow);
  if (!rt) return nullptr;
  // Second pass over the winner alone, this time to fill in the wildcard values.
  matches(*rt, parts, trailing, &r.params);
  return &rt->handler;
}

bool Mux::atOnce(std::string_view method, const std::string& path) const {
  bool trailing = false;
  std::vector<std::string> parts;
  const Route* rt = best(method, path, &parts, &trailing, nullptr);
  return rt && rt->runs == Runs::AtOnce;
}

namespace {

// A path or a query key or value that holds a control character once decoded.
bool controlInTarget(const Request& r) {
  if (hasControl(r.path)) return true;
  for (const auto& [k, v] : parseQuery(r.rawQuery))
    if (hasControl(k) || hasControl(v)) return true;
  return false;
}

}  // namespace

void Mux::serve(ResponseWriter& w, Request& r) const {
  // Decoded text reaches handlers as names and paths: a NUL or another control
  // character in it is refused before any handler or guard looks at it.
  if (controlInTarget(r)) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(400);
    w.write("{\"error\":\"đường dẫn hoặc tham số có ký tự điều khiển\"}\n");
    return;
  }
  std::vector<std::string> allow;
  if (auto* h = match(r, &allow)) {
    (*h)(w, r);
    return;
  }
  // Methods were collected, so the path exists under another method.
  if (!allow.empty()) {
    w.header().set("Allow", join(allow, ", "));
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(405);
    w.write("Method Not Allowed\n");
    return;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace cuebolt::http
