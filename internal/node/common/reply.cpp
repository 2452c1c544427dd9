#include "node/common/reply.h"

#include <sstream>

namespace cuebolt::node {

namespace {
void sendJSON(http::ResponseWriter& w, int status, const std::string& text) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  // A reply that echoes outside text (a file name, a peer's label) is never taken
  // for a page or a script.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}
}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const Json& v) { sendJSON(w, status, dumpJSON(v)); }
void writeJSON(http::ResponseWriter& w, int status, const OJson& v) { sendJSON(w, status, dumpJSON(v)); }

void writeErr(http::ResponseWriter& w, int status, const std::string& text) {
  writeJSON(w, status, Json{{"error", text}});
}

void writeOK(http::ResponseWriter& w) { writeJSON(w, 200, Json{{"ok", true}}); }

Json readJSON(http::Request& r, size_t limit) {
  // Only the first value counts and must end within the limit; bytes after it are
  // neither needed nor examined, as with a streaming decoder.
  std::istringstream in(r.readUpTo(limit));
  Json out;
  try {
    in >> out;
  } catch (const Json::exception&) {
    throw Error("sai định dạng", 400);
  }
  return out;
}

}  // namespace cuebolt::node
