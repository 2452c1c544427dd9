#pragma once
// A reply body a handler moves to the client itself, from another socket, without
// a user-space copy.
#include "base/http.h"

namespace cuebolt::http {

// For a reply with a Content-Length: sends the status, the headers and anything
// written so far, then gives the connection's socket, on which the handler writes
// the rest of the announced body itself (or ends the reply with AbortHandler). -1
// when the reply cannot be written that way (no body, no length, HEAD, compressed,
// handed over, or not a connection of this server): write() it then.
int rawBody(ResponseWriter& w);

// The writer under a compressing one when what is written from now on passes through
// unchanged; nullptr otherwise.
ResponseWriter* plainInner(ResponseWriter& w);

}  // namespace cuebolt::http
