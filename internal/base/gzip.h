#pragma once
// Compressed replies: what a client accepts (Accept-Encoding), a streaming gzip
// encoder, and a reply wrapper that compresses the JSON answers of a handler for
// clients that ask for it.
//
// A client that sends no Accept-Encoding gets plain bytes: older nodes and tools
// never ask and never see a compressed body.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"

struct z_stream_s;

namespace cuebolt::http {

// Whether the request's Accept-Encoding lets the reply be gzip: "gzip" (or
// "x-gzip"), or "*" when gzip is not named, with a weight above zero and not below
// an explicit weight of "identity". No header, an empty one, "gzip;q=0" or a
// malformed weight: no.
bool acceptsGzip(const Headers& h);

// A gzip stream made as input comes, handing its output to `out` in pieces of at
// most 16 KiB. It holds zlib's state (about 256 KiB at the default memory level)
// and one output buffer, whatever the length of the input.
class GzipEncoder {
 public:
  using Sink = std::function<void(std::string_view)>;
  GzipEncoder(int level, Sink out);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;
  void write(std::string_view in);
  // Hands out everything written so far, decodable as it stands.
  void flush();
  // Ends the stream; nothing may be written after.
  void finish();

 private:
  void run(std::string_view in, int mode);
  std::unique_ptr<z_stream_s> z_;
  Sink out_;
  std::string buf_;
  bool done_ = false;
};

// The whole input as one gzip stream.
std::string gzipBytes(std::string_view in, int level);
// The data of a gzip stream; throws Error when it is malformed, cut short, or would
// come to more than `limit` bytes.
std::string gunzipBytes(std::string_view in, size_t limit);

struct GzipReplyOptions {
  // Bodies up to this size go plain: the headers and zlib's set-up would cost more
  // than they save.
  size_t minBytes = 1024;
  int level = 4;
};

// Wraps a handler: a reply of type application/json with a body above minBytes is
// sent with Content-Encoding gzip when the request accepts it, compressed as the
// handler writes (chunked when it outgrows the writer's buffer). Every other reply
// passes unchanged: event streams, files, ranges (Content-Range), replies that
// carry a Content-Encoding of their own, replies with no body. Each JSON answer says
// Vary: Accept-Encoding; a strong ETag of a compressed answer becomes weak, as it no
// longer names the plain bytes.
Handler gzipJSONReplies(Handler h, GzipReplyOptions opts = {});

}  // namespace cuebolt::http
