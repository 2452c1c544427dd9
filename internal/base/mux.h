#pragma once
// Request routing by method and path pattern.
//
// A pattern is "METHOD /path". A segment "{name}" matches one segment (the handler
// reads it with Request::param); "{$}" matches only the end of the path; a path
// ending in "/" matches every path beneath it. When several patterns match, the most
// specific wins: literal segments beat wildcards, an exact path beats a prefix, a
// longer prefix beats a shorter one. GET patterns also answer HEAD. A path matched
// only by other methods' patterns gets 405 with an Allow header. A path or query
// whose decoded text holds a control character gets 400 before any route.
#include <string>
#include <vector>

#include "base/http.h"

namespace cuebolt::http {

// Where a route's handler runs: on a handler thread, where it may wait (disk, peers,
// a lock held long), or at once on the server's I/O thread, for a handler that never
// waits and answers briefly.
enum class Runs { OnThread, AtOnce };

class Mux {
 public:
  void handle(const std::string& pattern, Handler h, Runs runs = Runs::OnThread);
  // Whether the route that serves method and path (decoded) runs at once: the
  // server's ServerOptions::answerAtOnce.
  bool atOnce(std::string_view method, const std::string& path) const;
  void serve(ResponseWriter& w, Request& r) const;
  // For a handler: the most specific matching registration, or nullptr.
  const Handler* match(Request& r, std::vector<std::string>* allow) const;

 private:
  struct Seg {
    std::string text;
    bool wild = false;
  };
  struct Route {
    std::string method;
    std::vector<Seg> segs;
    bool prefix = false;  // pattern ended in "/"
    bool endOnly = false; // pattern ended in "{$}"
    Handler handler;
    Runs runs = Runs::OnThread;
  };
  // The most specific route for method and path, or nullptr; the methods of the
  // routes the path matches under other methods go into allow, when given.
  const Route* best(std::string_view method, const std::string& path, std::vector<std::string>* parts,
                    bool* trailing, std::vector<std::string>* allow) const;
  static bool matches(const Route& rt, const std::vector<std::string>& parts, bool trailingSlash,
                      std::map<std::string, std::string>* params);
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

}  // namespace cuebolt::http
