// The page routes. The pages themselves are not part of the program yet: every
// GET path that no other route takes is answered with a small index page, so the
// router's rules (most specific pattern, 405 for other methods) hold already.
#include "node/web/pages.h"

#include <fmt/format.h>

#include "node/common/config.h"
#include "node/common/version.h"

namespace cuebolt::node {

namespace {
std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

void servePage(ConfigStore& cfg, http::ResponseWriter& w, http::Request&) {
  Config c = cfg.get();
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Frame-Options", "DENY");
  w.header().set("Referrer-Policy", "no-referrer");
  w.write(fmt::format("<!doctype html><html lang=\"vi\"><head><meta charset=\"utf-8\"><title>Cuebolt</title></head>"
                      "<body><h1>Cuebolt {}</h1><p>{}</p></body></html>\n",
                      kVersion, escapeHTML(c.nodeName)));
}

}  // namespace cuebolt::node
