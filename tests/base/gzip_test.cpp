// Compressed replies: what a client's Accept-Encoding allows, entity tag
// comparisons, and JSON answers compressed as a handler writes them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/etag.h"
#include "base/gzip.h"
#include "base/rawbody.h"
#include "base/text.h"
#include "harness/harness.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::request;
using test::Served;

// Each case's lines go into the headers in order and acceptsGzip gives one verdict for all of
// them, so "deflate" followed by a separate "gzip" line must read as a single list.
TEST(Gzip, AcceptEncodingAllowsGzipOnlyWithAWeightAboveZero) {
  struct Case {
    std::vector<std::string> lines;  // Accept-Encoding header lines
    bool gzip;
  };
  // A weight counts wherever it stands among the parameters, as in "gzip;level=9;q=0", and one
  // above 1 or not a number refuses gzip. "*" covers gzip only where gzip isn't listed itself, in
  // either order. Identity weighed above gzip wins: 1 against 0.5 stays plain, while 0.5 against
  // gzip's implied 1 compresses.
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip ; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;Q=1"}, true},
      {{"gzip;level=9;q=0"}, false},
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=high"}, false},
      {{"deflate, br"}, false},
      {{"identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},
      {{"gzip;q=0, *"}, false},
      {{"gzip;q=0.5, identity;q=1"}, false},
      {{"identity;q=0.5, gzip"}, true},
      {{"deflate", "gzip"}, true},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& l : c.lines) h.add("Accept-Encoding", l);
    EXPECT_EQ(acceptsGzip(h), c.gzip) << join(c.lines, " | ");
  }
}

// The weak comparison ignores a W/ prefix on either side; the strong one fails as soon as one side
// has it.
TEST(Gzip, EntityTagsCompareWeaklyForCachesAndStronglyForRanges) {
  struct Case {
    std::string list, tag;
    bool weak, strong;
  };
  // "*" matches even an empty tag, whereas a listed tag never does. An unquoted or unclosed tag
  // matches nothing.
  const Case cases[] = {
      {R"("a")", R"("a")", true, true},
      {R"(W/"a")", R"("a")", true, false},
      {R"("a")", R"(W/"a")", true, false},
      {R"("b", "a")", R"("a")", true, true},
      {R"("b","c")", R"("a")", false, false},
      {R"("ab")", R"("a")", false, false},
      {"*", R"("a")", true, true},
      {"*", "", true, true},
      {R"("a")", "", false, false},
      // A comma belongs to the tag inside its quotes.
      {R"("a,b")", R"("a")", false, false},
      {R"("x", "a,b")", R"("a,b")", true, true},
      {"a", R"("a")", false, false},
      {R"("a)", R"("a")", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etagMatchWeak(c.list, c.tag), c.weak) << c.list << " vs " << c.tag;
    EXPECT_EQ(etagMatchStrong(c.list, c.tag), c.strong) << c.list << " vs " << c.tag;
  }
}

TEST(Gzip, DecodesWhatItEncodesAndRefusesBrokenOrOversizedStreams) {
  std::string text;
  // The pieces come to 288,890 bytes, so the compressed form has to stay under 72,222.
  for (int i = 0; i < 20000; ++i) text += "{\"cell\":" + std::to_string(i) + "},";
  const std::string gz = gzipBytes(text, 4);
  EXPECT_LT(gz.size(), text.size() / 4);
  // The second argument caps the decoded size: exactly the text's length passes, and one byte less
  // throws.
  EXPECT_EQ(gunzipBytes(gz, text.size()), text);
  EXPECT_THROW(gunzipBytes(gz, text.size() - 1), Error);
  EXPECT_THROW(gunzipBytes(gz.substr(0, gz.size() / 2), text.size()), Error);
  EXPECT_THROW(gunzipBytes("not gzip at all", 1000), Error);
  // Pieces written one by one and flushed midway decode as one stream.
  std::string streamed;
  // The encoder hands its output to this callback as it goes, so `streamed` has to outlive `enc`.
  GzipEncoder enc(1, [&](std::string_view p) { streamed.append(p); });
  enc.write(text.substr(0, 1000));
  enc.flush();
  // Measured before finish(), so these bytes can only have come from the write and the flush.
  const size_t flushed = streamed.size();
  EXPECT_GT(flushed, 0u);
  enc.write(text.substr(1000));
  enc.finish();
  EXPECT_EQ(gunzipBytes(streamed, text.size()), text);
}

// A JSON text of about n bytes, with hash-like values that compress only about
// twofold (as file hashes in a real answer do).
std::string jsonOf(size_t n) {
  std::string out = "[";
  // The seed must not be zero: shifts and xors would then give zero for ever. Being fixed, it also
  // gives the same text for the same n on every run.
  uint64_t x = 88172645463325252ull;
  // Stops at the first record that reaches n, so the text runs slightly over: jsonOf(900) is 937
  // bytes, closing bracket and newline included.
  for (int i = 0; out.size() < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += fmt::format("{}{{\"clip\":\"{} Clip\",\"hash\":\"{:016x}\"}}", i ? "," : "", i, x);
  }
  return out + "]\n";
}

TEST(GzipReplies, JSONGoesCompressedOnlyWhenAskedLargeEnoughAndNotStreamed) {
  const std::string big = jsonOf(300000);  // past the writer's buffer: chunked
  const std::string mid = jsonOf(3000);
  const std::string small = jsonOf(900);
  // The handler captures the three texts by reference; declared before the server, they are
  // destroyed after it.
  Served s(gzipJSONReplies([&](ResponseWriter& w, Request& r) {
    auto& h = w.header();
    h.set("Content-Type", "application/json; charset=utf-8");
    if (r.path == "/big") {
      h.set("ETag", "\"v1\"");
      // In uneven pieces, as a handler may write.
      for (size_t at = 0; at < big.size(); at += 777) w.write(std::string_view(big).substr(at, 777));
    } else if (r.path == "/mid") {
      // An error status doesn't keep a JSON reply from being compressed.
      w.writeHeader(400);
      w.write(mid);
    } else if (r.path == "/small") {
      w.write(small);
    } else if (r.path == "/stream") {
      w.write(mid.substr(0, 10));
      // The flush comes after ten bytes, too few to have chosen compression, so the whole reply
      // stays plain, the later bytes included.
      w.flush();
      w.write(mid.substr(10));
    } else if (r.path == "/range") {
      // A range counts bytes of the plain body, so compressing this part would make its
      // Content-Range untrue.
      h.set("Content-Range", "bytes 0-2999/9000");
      w.writeHeader(206);
      w.write(mid);
    } else if (r.path == "/text") {
      h.set("Content-Type", "text/plain; charset=utf-8");
      w.write(mid);
    } else if (r.path == "/not-modified") {
      w.writeHeader(304);
    }
  }));
  struct Case {
    std::string target, acceptEncoding;
    int status;
    bool gzip, vary;
    std::string body;
  };
  // Vary is expected on whole JSON replies even when they go out plain: a cache must know that
  // another Accept-Encoding could get other bytes. The partial, text and 304 replies don't carry
  // it.
  const Case cases[] = {
      {"/big", "gzip", 200, true, true, big},
      {"/big", "", 200, false, true, big},
      {"/big", "gzip;q=0", 200, false, true, big},
      {"/big", "identity", 200, false, true, big},
      {"/big", "*", 200, true, true, big},
      {"/mid", "gzip, deflate, br", 400, true, true, mid},
      {"/small", "gzip", 200, false, true, small},
      {"/stream", "gzip", 200, false, true, mid},
      {"/range", "gzip", 206, false, false, mid},
      {"/text", "gzip", 200, false, false, mid},
      {"/not-modified", "gzip", 304, false, false, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.target + " with '" + c.acceptEncoding + "'";
    Call call{.target = c.target};
    if (!c.acceptEncoding.empty()) call.headers = {{"Accept-Encoding", c.acceptEncoding}};
    auto r = request(s.port(), call);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.gzip ? "gzip" : "") << what;
    EXPECT_EQ(r.headers.get("Vary"), c.vary ? "Accept-Encoding" : "") << what;
    // The cap of 1 << 24 is 16 MiB, far above the largest body here, about 300 kB.
    EXPECT_EQ(c.gzip ? gunzipBytes(r.body, 1 << 24) : r.body, c.body) << what;
    if (c.target == "/big") {
      // The compressed bytes differ from the plain ones, so they can't share a strong tag; the
      // handler's "v1" is made weak.
      EXPECT_EQ(r.headers.get("ETag"), c.gzip ? "W/\"v1\"" : "\"v1\"") << what;
    }
  }
  // A compressed answer too big to hold goes out in chunks as it is made; HEAD
  // tells the same length as the body GET gets.
  Call get{.target = "/big", .headers = {{"Accept-Encoding", "gzip"}}};
  auto g = request(s.port(), get);
  EXPECT_EQ(g.headers.get("Transfer-Encoding"), "chunked");
  get.method = "HEAD";
  auto h = request(s.port(), get);
  EXPECT_EQ(h.headers.get("Content-Encoding"), "gzip");
  // g.body is still compressed, so this is the encoded length. It is known for HEAD although GET,
  // sent in chunks, announced none.
  EXPECT_EQ(h.headers.get("Content-Length"), std::to_string(g.body.size()));
}

// A writer of the kind that sits between a handler and the connection: it passes
// every call on and says so.
class PassingWriter final : public ResponseWriter, public Wrapping {
 public:
  // Keeps only a reference: the inner writer has to outlive this one, as it does when the handler
  // makes it on its own stack.
  explicit PassingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  void write(std::string_view data) override { inner_.write(data); }
  void flush() override { inner_.flush(); }
  bool headerSent() const override { return inner_.headerSent(); }
  int status() const override { return inner_.status(); }
  void sendFile(int fd, int64_t offset, int64_t len) override { inner_.sendFile(fd, offset, len); }
  void setWriteDeadline(Clock::time_point at) override { inner_.setWriteDeadline(at); }
  std::shared_ptr<Stream> stream(StreamOptions o) override { return inner_.stream(std::move(o)); }
  // Names the writer behind this one; the test below relies on rawBody getting past a
  // PassingWriter to the socket.
  ResponseWriter* passThrough() override { return &inner_; }

 private:
  ResponseWriter& inner_;
};

TEST(GzipReplies, ARawBodyGoesPastWritersThatPassItOnAndNotIntoACompressedReply) {
  const std::string body = jsonOf(3000);
  // The body is 3007 bytes, so half is 1503; the 937 bytes of "/small" above were still too few to
  // compress.
  const size_t half = body.size() / 2;  // past the size at which compression is chosen
  std::mutex mu;
  std::vector<bool> raw;  // per request: whether the rest went on the socket itself
  Served s(gzipJSONReplies([&](ResponseWriter& outer, Request& r) {
    PassingWriter w(outer);
    w.header().set("Content-Type", r.path == "/movie" ? "video/quicktime" : "application/json");
    // Bytes sent on the socket itself get no chunk framing, so the client needs the length
    // beforehand to know where the body ends.
    w.header().set("Content-Length", std::to_string(body.size()));
    // "/begun": part of the reply written before the raw body is asked for.
    size_t at = r.path == "/begun" ? half : 0;
    if (at > 0) w.write(std::string_view(body).substr(0, at));
    // Asked for only once the headers are set and any first part is written, as both affect the
    // answer: with gzip accepted, "/begun" has already started a compressed stream, which raw
    // bytes would corrupt.
    const sock::Native fd = rawBody(w);
    {
      std::lock_guard l(mu);
      // Recorded before the rest of the body is sent, so the entry is there by the time the client
      // has the full reply.
      raw.push_back(fd != sock::kNone);
    }
    // Without a socket the remainder goes through the writer, continuing from `at` so that nothing
    // is sent twice.
    if (fd == sock::kNone) return w.write(std::string_view(body).substr(at));
    while (at < body.size()) {
      std::error_code ec;
      const std::string_view rest[] = {std::string_view(body).substr(at)};
      // One call may take only part of the rest, so `at` moves on by what was sent: after 2000 of
      // 3007 bytes, the next round offers 1007.
      const int64_t n = sock::sendv(fd, rest, false, ec);
      // The promised length can no longer be met, so the reply is aborted instead of ending as if
      // complete.
      if (n <= 0) throw AbortHandler{};
      at += static_cast<size_t>(n);
    }
  }));
  struct Case {
    std::string target, acceptEncoding;
    bool raw, gzip;
  };
  const Case cases[] = {
      {"/movie", "gzip", true, false},
      // Asked for before anything was written, a raw body keeps the JSON plain.
      {"/json", "gzip", true, false},
      {"/begun", "", true, false},
      {"/begun", "gzip", false, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.target + " with '" + c.acceptEncoding + "'";
    Call call{.target = c.target};
    if (!c.acceptEncoding.empty()) call.headers = {{"Accept-Encoding", c.acceptEncoding}};
    auto r = request(s.port(), call);
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.headers.get("Content-Encoding"), c.gzip ? "gzip" : "") << what;
    // For "/begun" this also checks the seam: the written half and the rest must join without a
    // gap or an overlap.
    EXPECT_EQ(c.gzip ? gunzipBytes(r.body, 1 << 24) : r.body, body) << what;
    std::lock_guard l(mu);
    ASSERT_FALSE(raw.empty()) << what;
    // Requests run one after another, so the last entry belongs to this case.
    EXPECT_EQ(raw.back(), c.raw) << what;
  }
}

}  // namespace
}  // namespace cuebolt::http
