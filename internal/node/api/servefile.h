#pragma once
// Serving a file's bytes with HTTP byte ranges and conditional requests (RFC 9110),
// for the file-bytes endpoint of peers and the media endpoint of pages. A receiver
// resumes a partial file with "Range: bytes=N-", a video player seeks with ranges;
// conditional headers let any client ask only for a file it does not hold yet. The
// file's modification time, in whole seconds, is its Last-Modified; content that
// has none (0) ignores the date conditions. Content may carry an entity tag; without
// one, a tag never matches.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace cuebolt::transfer {
class Limiter;
}

namespace cuebolt::node {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The Range header of a file of `size` bytes.
struct RangeAsk {
  enum Kind { None, Ranges, Unsatisfiable, Invalid } kind = None;
  std::vector<ByteRange> ranges;
};
// None: no header, another unit than bytes (ignored), or an empty file. Invalid: a
// malformed bytes range. Unsatisfiable: every range starts at or past the end.
// Ranges adding up past the file, or more than kMaxRanges of them that stay more
// once those overlapping or nearer than kRangeGapMerged bytes are merged, get the
// whole file (None).
inline constexpr size_t kMaxRanges = 16;
inline constexpr int64_t kRangeGapMerged = 96;
RangeAsk parseRange(std::string_view header, int64_t size);

// An HTTP date in any of the three forms a recipient must read, as Unix seconds.
std::optional<int64_t> parseHTTPDate(std::string_view text);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSec);

// The outcome of the conditional headers for a resource modified at modSec (0: no
// date) with the entity tag etag (empty: none): 0 to go on, 304 (not modified) or
// 412 (precondition failed).
int checkPreconditions(const http::Request& r, int64_t modSec, std::string_view etag = {});
// Whether a Range may be honoured in view of If-Range.
bool ifRangeAllows(const http::Request& r, int64_t modSec, std::string_view etag = {});

// Sends len bytes of the content from offset through the reply; throws on failure.
using BodySender = std::function<void(int64_t offset, int64_t len)>;

// Answers the request for content of `size` bytes modified at modSec: preconditions,
// ranges (one part: 206; several: 206 multipart/byteranges; past the end: 416), the
// whole content otherwise, headers only for HEAD. The caller has set Content-Type.
// A non-empty etag is sent as ETag and compared with the request's tags.
void serveContent(http::ResponseWriter& w, const http::Request& r, int64_t modSec, int64_t size,
                  const std::string& contentType, const BodySender& send, std::string_view etag = {});

// Answers the request with an open regular file (fd, modified at modSec, size bytes)
// through serveContent. The kernel copies the bytes from the file to the connection
// (where it cannot, they are read and written as usual); with a limiter each piece
// of at most 32 KiB first waits on it under the request's cancellation, so the
// reply counts against the node's rate. No write may take longer than 30 s: a
// reader that stops reading loses its connection. A failure after the reply began
// drops the connection (AbortHandler); one before it is thrown as it is.
void serveFile(http::ResponseWriter& w, const http::Request& r, int fd, int64_t modSec, int64_t size,
               const std::string& contentType, transfer::Limiter* limiter);

}  // namespace cuebolt::node
