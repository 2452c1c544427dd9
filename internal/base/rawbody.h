#pragma once
// A reply body a handler moves to the client itself, from another socket, without
// a user-space copy.
#include "base/http.h"
#include "base/sockets.h"

namespace cuebolt::http {

// For a reply with a Content-Length: sends the status, the headers and anything
// written so far, then gives the connection's socket, on which the handler writes
// the rest of the announced body itself (or ends the reply with AbortHandler).
// sock::kNone when the reply cannot be written that way (no body, no length, HEAD, compressed,
// handed over, or not a connection of this server): write() it then.
sock::Native rawBody(ResponseWriter& w);

// A writer that wraps another (to compress, to count) says through this whether
// what is written from now on reaches the one under it unchanged, so that a raw body
// can be written past it.
class Wrapping {
 public:
  // The writer under this one, or nullptr when bytes are changed on their way.
  virtual ResponseWriter* passThrough() = 0;

 protected:
  ~Wrapping() = default;
};

}  // namespace cuebolt::http
