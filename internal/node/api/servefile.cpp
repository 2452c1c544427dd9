#include "node/api/servefile.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/etag.h"
#include "base/ids.h"
#include "base/text.h"
#include "sys/self.h"
#include "transfer/limiter.h"

namespace cuebolt::node {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; values past the 64-bit range saturate (they are past any
// file's end anyway).
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) {
      v = INT64_MAX;
      continue;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// The elements of a comma-separated header list, blanks trimmed, empty ones left out.
std::vector<std::string_view> listOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    auto el = trimOWS(s.substr(0, comma));
    if (!el.empty()) out.push_back(el);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

constexpr Duration kFileWriteLimit = 30s;
// Unpaced, a fresh write deadline every this many bytes; paced, the bytes that wait on
// the limiter at a time, small enough that a limited send stays smooth.
constexpr int64_t kFilePiece = 1 << 20;
constexpr int64_t kPacedPiece = 32 * 1024;

}  // namespace

RangeAsk parseRange(std::string_view header, int64_t size) {
  RangeAsk out;
  header = trimOWS(header);
  if (header.empty() || size <= 0) return out;
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return out;  // not a ranges-specifier: ignored
  if (!iequalsASCII(header.substr(0, eq), "bytes")) return out;  // a unit we do not serve
  auto parts = listOf(header.substr(eq + 1));
  if (parts.empty()) {
    out.kind = RangeAsk::Invalid;
    return out;
  }
  int64_t total = 0;
  bool tooMuch = false;
  for (auto part : parts) {
    auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      out.kind = RangeAsk::Invalid;
      out.ranges.clear();
      return out;
    }
    auto a = part.substr(0, dash), b = part.substr(dash + 1);
    ByteRange br;
    if (a.empty()) {  // suffix: the last n bytes
      auto n = digits(b);
      if (!n) {
        out.kind = RangeAsk::Invalid;
        out.ranges.clear();
        return out;
      }
      if (*n == 0) continue;  // unsatisfiable by itself
      br.length = std::min(*n, size);
      br.start = size - br.length;
    } else {
      auto first = digits(a);
      std::optional<int64_t> last;
      if (!b.empty()) last = digits(b);
      if (!first || (!b.empty() && (!last || *last < *first))) {
        out.kind = RangeAsk::Invalid;
        out.ranges.clear();
        return out;
      }
      if (*first >= size) continue;  // starts past the end
      int64_t end = (!last || *last >= size) ? size - 1 : *last;
      br.start = *first;
      br.length = end - *first + 1;
    }
    // Summed so that it cannot overflow whatever the size: total stays within size.
    if (br.length > size - total)
      tooMuch = true;
    else
      total += br.length;
    out.ranges.push_back(br);
  }
  if (out.ranges.empty()) {
    out.kind = RangeAsk::Unsatisfiable;
    return out;
  }
  // Ranges that add up to more than the file (overlaps asked on purpose) are
  // answered with the whole file instead.
  if (tooMuch) {
    out.ranges.clear();
    return out;
  }
  // Many small ranges would cost far more in part headers than in bytes: past a few,
  // ranges that overlap or lie closer than a part header are merged, and if still
  // too many remain the whole file is the cheaper answer.
  if (out.ranges.size() > kMaxRanges) {
    auto rs = std::move(out.ranges);
    std::sort(rs.begin(), rs.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
    out.ranges.clear();
    for (const auto& br : rs) {
      if (!out.ranges.empty()) {
        auto& last = out.ranges.back();
        const int64_t lastEnd = last.start + last.length;  // within size: no overflow
        if (br.start <= lastEnd || br.start - lastEnd < kRangeGapMerged) {
          last.length = std::max(lastEnd, br.start + br.length) - last.start;
          continue;
        }
      }
      out.ranges.push_back(br);
    }
    if (out.ranges.size() > kMaxRanges) {
      out.ranges.clear();
      return out;
    }
  }
  out.kind = RangeAsk::Ranges;
  return out;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(trimOWS(text));
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = sys::parseUtcTime(s, f)) return static_cast<int64_t>(*t);
  }
  return std::nullopt;
}

std::string httpDate(int64_t unixSec) {
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm = sys::utcTime(t);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int checkPreconditions(const http::Request& r, int64_t modSec, std::string_view etag) {
  // A date condition means nothing for content without a date: it is ignored, never
  // taken as met (a copy held from any time is not this content).
  const bool dated = modSec > 0;
  if (r.headers.has("If-Match")) {
    if (!http::etagMatchStrong(http::listHeader(r.headers, "If-Match"), etag)) return 412;
  } else if (dated && r.headers.has("If-Unmodified-Since")) {
    if (auto t = parseHTTPDate(r.headers.get("If-Unmodified-Since")); t && modSec > *t) return 412;
  }
  if (r.headers.has("If-None-Match")) {
    if (http::etagMatchWeak(http::listHeader(r.headers, "If-None-Match"), etag)) return isGetOrHead(r) ? 304 : 412;
  } else if (dated && isGetOrHead(r) && r.headers.has("If-Modified-Since")) {
    if (auto t = parseHTTPDate(r.headers.get("If-Modified-Since")); t && modSec <= *t) return 304;
  }
  return 0;
}

bool ifRangeAllows(const http::Request& r, int64_t modSec, std::string_view etag) {
  if (!r.headers.has("If-Range")) return true;
  const std::string raw = r.headers.get("If-Range");
  auto v = trimOWS(raw);
  if (v.empty()) return false;
  if (v.front() == '"' || startsWith(v, "W/")) return !etag.empty() && http::etagMatchStrong(v, etag);
  if (modSec <= 0) return false;
  auto t = parseHTTPDate(v);
  return t && *t == modSec;
}

void serveContent(http::ResponseWriter& w, const http::Request& r, int64_t modSec, int64_t size,
                  const std::string& contentType, const BodySender& send, std::string_view etag) {
  auto& h = w.header();
  if (modSec > 0) h.set("Last-Modified", httpDate(modSec));
  if (!etag.empty()) h.set("ETag", std::string(etag));
  switch (checkPreconditions(r, modSec, etag)) {
    case 304:
      h.del("Content-Type");
      h.del("Content-Length");
      h.del("Content-Encoding");
      w.writeHeader(304);
      return;
    case 412:
      h.del("Content-Type");
      h.del("Content-Encoding");
      h.set("Content-Length", "0");
      w.writeHeader(412);
      return;
    default:
      break;
  }
  RangeAsk ask;
  if (isGetOrHead(r) && r.headers.has("Range") && ifRangeAllows(r, modSec, etag))
    ask = parseRange(r.headers.get("Range"), size);
  const bool head = r.method == "HEAD";

  if (ask.kind == RangeAsk::Invalid || ask.kind == RangeAsk::Unsatisfiable) {
    std::string body = "invalid range: failed to overlap\n";
    if (ask.kind == RangeAsk::Invalid) body = "invalid range\n";
    h.set("Content-Range", fmt::format("bytes */{}", size));
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Content-Length", std::to_string(body.size()));
    w.writeHeader(416);
    w.write(body);
    return;
  }

  h.set("Accept-Ranges", "bytes");
  if (ask.kind == RangeAsk::None) {
    h.set("Content-Type", contentType);
    h.set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    if (!head && size > 0) send(0, size);
    return;
  }
  if (ask.ranges.size() == 1) {
    const auto& br = ask.ranges[0];
    h.set("Content-Type", contentType);
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    h.set("Content-Length", std::to_string(br.length));
    w.writeHeader(206);
    if (!head) send(br.start, br.length);
    return;
  }

  // Several ranges: one multipart/byteranges body, its length known in advance.
  const std::string boundary = randomHex(16);
  std::vector<std::string> heads;
  int64_t total = 0;
  for (size_t i = 0; i < ask.ranges.size(); ++i) {
    const auto& br = ask.ranges[i];
    heads.push_back(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                i == 0 ? "" : "\r\n", boundary, br.start, br.start + br.length - 1, size,
                                contentType));
    total += static_cast<int64_t>(heads.back().size()) + br.length;
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.writeHeader(206);
  if (head) return;
  for (size_t i = 0; i < ask.ranges.size(); ++i) {
    w.write(heads[i]);
    send(ask.ranges[i].start, ask.ranges[i].length);
  }
  w.write(tail);
}

void serveFile(http::ResponseWriter& w, const http::Request& r, int fd, int64_t modSec, int64_t size,
               const std::string& contentType, transfer::Limiter* limiter) {
  // The kernel copies the bytes from the file to the connection; a paced reply
  // first waits its turn for each piece, under the request's cancellation.
  const int64_t step = limiter ? kPacedPiece : kFilePiece;
  BodySender send = [&](int64_t off, int64_t len) {
    while (len > 0) {
      const int64_t piece = std::min(len, step);
      transfer::waitOn(limiter, r.ctx, piece, transfer::LimiterUse::Send);
      w.setWriteDeadline(Clock::now() + kFileWriteLimit);
      w.sendFile(fd, off, piece);
      off += piece;
      len -= piece;
    }
  };
  try {
    serveContent(w, r, modSec, size, contentType, send);
  } catch (const Error&) {
    // The reader stopped reading, went away, the file shrank or the node stops:
    // the reply breaks off (a receiver resumes later with a range).
    if (w.headerSent()) throw http::AbortHandler{};
    throw;
  }
}

}  // namespace cuebolt::node
