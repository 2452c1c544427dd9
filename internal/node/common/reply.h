#pragma once
// The JSON replies and request bodies of every handler.
#include <string>

#include "base/http.h"
#include "base/json.h"

namespace cuebolt::node {

// "application/json; charset=utf-8", "Cache-Control: no-store", the status, the
// value and one newline. "<", ">", "&" are escaped inside strings.
void writeJSON(http::ResponseWriter& w, int status, const Json& v);
void writeJSON(http::ResponseWriter& w, int status, const OJson& v);
// {"error": text} with the status.
void writeErr(http::ResponseWriter& w, int status, const std::string& text);
// 200 {"ok":true}.
void writeOK(http::ResponseWriter& w);

// Reads one JSON value from the body, at most limit bytes. Throws Error (status 400,
// "sai định dạng") when the body is empty, malformed, cut off by the limit, or holds
// a value of the wrong type; bytes after a complete value are not examined.
Json readJSON(http::Request& r, size_t limit);

// Reads the body into a record with fromJSON(Json, T&) by the lenient rules.
template <class T>
void readJSON(http::Request& r, T& target, size_t limit) {
  Json j = readJSON(r, limit);
  try {
    readJSONValue(j, target);
  } catch (const Error&) {
    throw Error("sai định dạng", 400);
  }
}

}  // namespace cuebolt::node
