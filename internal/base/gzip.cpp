#include "base/gzip.h"
#include "base/rawbody.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/error.h"
#include "base/etag.h"
#include "base/files.h"
#include "base/text.h"

namespace cuebolt::http {
namespace {

std::string_view trimHeaderBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A weight ("q=" value) in thousandths: "0", "0.5", "1.000"; nothing when malformed.
std::optional<int> parseWeight(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int frac = 0, scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

bool mayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool isJSONType(std::string_view type) {
  return iequalsASCII(trimHeaderBlanks(type.substr(0, type.find(';'))), "application/json");
}

constexpr size_t kOutPiece = 16 * 1024;

// The reply writer of gzipJSONReplies. A JSON reply's first bytes are held until
// they pass minBytes (compressed from then on) or the handler ends (sent plain);
// anything else goes straight through.
class GzipReplyWriter final : public ResponseWriter, public Wrapping {
 public:
  GzipReplyWriter(ResponseWriter& inner, bool accepted, const GzipReplyOptions& opts)
      : inner_(inner), accepted_(accepted), opts_(opts) {}

  Headers& header() override { return inner_.header(); }
  bool headerSent() const override { return statusSet_; }
  int status() const override { return status_; }
  void setWriteDeadline(Clock::time_point at) override { inner_.setWriteDeadline(at); }

  void writeHeader(int status) override {
    if (statusSet_) return;
    statusSet_ = true;
    status_ = status;
    auto& h = inner_.header();
    if (!mayHaveBody(status) || !isJSONType(h.get("Content-Type")) || h.has("Content-Encoding") ||
        h.has("Content-Range")) {
      mode_ = Mode::Pass;
      inner_.writeHeader(status);
      return;
    }
    h.add("Vary", "Accept-Encoding");
    mode_ = Mode::Held;
  }

  void write(std::string_view data) override {
    if (!statusSet_) writeHeader(200);
    switch (mode_) {
      case Mode::Pass:
        inner_.write(data);
        return;
      case Mode::Gzip:
        enc_->write(data);
        return;
      case Mode::Held:
        held_.append(data);
        if (held_.size() > opts_.minBytes) decide(accepted_);
        return;
    }
  }

  void flush() override {
    if (!statusSet_) writeHeader(200);
    // A reply that is pushed out as it goes is a stream: it stays plain.
    if (mode_ == Mode::Held) decide(false);
    if (mode_ == Mode::Gzip) enc_->flush();
    inner_.flush();
  }

  // A reply that is not compressed passes through unchanged.
  ResponseWriter* passThrough() override {
    if (!statusSet_) writeHeader(200);
    if (mode_ == Mode::Held) decide(false);
    return mode_ == Mode::Pass ? &inner_ : nullptr;
  }

  void sendFile(int fd, int64_t offset, int64_t len) override {
    if (!statusSet_) writeHeader(200);
    if (mode_ == Mode::Held) decide(false);
    if (mode_ == Mode::Pass) return inner_.sendFile(fd, offset, len);
    std::string chunk(64 * 1024, '\0');
    while (len > 0) {
      int64_t n = readAt(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(len, chunk.size())), offset);
      if (n <= 0) throw Error("read file failed");
      enc_->write(std::string_view(chunk.data(), static_cast<size_t>(n)));
      offset += n;
      len -= n;
    }
  }

  // A stream's bytes go out as they come, so it stays plain; a JSON reply already
  // begun cannot become one.
  std::shared_ptr<Stream> stream(StreamOptions opts) override {
    if (statusSet_ && mode_ != Mode::Pass) return nullptr;
    auto s = inner_.stream(std::move(opts));
    if (s) {
      statusSet_ = true;
      status_ = inner_.status();
      mode_ = Mode::Pass;
    }
    return s;
  }

  // After the handler returned.
  void finish() {
    if (!statusSet_) return;
    if (mode_ == Mode::Held) decide(false);
    if (mode_ == Mode::Gzip) enc_->finish();
  }

 private:
  enum class Mode { Pass, Held, Gzip };

  void decide(bool gzip) {
    auto& h = inner_.header();
    if (gzip) {
      h.set("Content-Encoding", "gzip");
      h.del("Content-Length");
      if (auto tag = h.get("ETag"); !tag.empty()) h.set("ETag", weakETag(tag));
      mode_ = Mode::Gzip;
      enc_ = std::make_unique<GzipEncoder>(opts_.level, [this](std::string_view piece) { inner_.write(piece); });
      inner_.writeHeader(status_);
      enc_->write(held_);
    } else {
      mode_ = Mode::Pass;
      inner_.writeHeader(status_);
      inner_.write(held_);
    }
    std::string().swap(held_);
  }

  ResponseWriter& inner_;
  const bool accepted_;
  const GzipReplyOptions& opts_;
  Mode mode_ = Mode::Pass;
  bool statusSet_ = false;
  int status_ = 200;
  std::string held_;
  std::unique_ptr<GzipEncoder> enc_;
};

}  // namespace

bool acceptsGzip(const Headers& h) {
  const auto lines = h.values("Accept-Encoding");
  if (lines.empty()) return false;
  std::optional<int> gzipQ, starQ, identityQ;
  for (const auto& line : lines) {
    for (const auto& el : split(line, ',')) {
      const auto parts = split(el, ';');
      const std::string name = toLowerASCII(trimHeaderBlanks(parts[0]));
      if (name.empty()) continue;
      int q = 1000;
      for (size_t i = 1; i < parts.size(); ++i) {
        const std::string_view p = trimHeaderBlanks(parts[i]);
        const auto eq = p.find('=');
        if (eq == std::string_view::npos || !iequalsASCII(trimHeaderBlanks(p.substr(0, eq)), "q")) continue;
        q = parseWeight(trimHeaderBlanks(p.substr(eq + 1))).value_or(0);  // unreadable: refused
      }
      std::optional<int>* slot = nullptr;
      if (name == "gzip" || name == "x-gzip")
        slot = &gzipQ;
      else if (name == "*")
        slot = &starQ;
      else if (name == "identity")
        slot = &identityQ;
      if (slot && !*slot) *slot = q;  // the first mention counts
    }
  }
  const int q = gzipQ ? *gzipQ : starQ.value_or(0);
  return q > 0 && (!identityQ || q >= *identityQ);
}

GzipEncoder::GzipEncoder(int level, Sink out) : z_(std::make_unique<z_stream_s>()), out_(std::move(out)) {
  *z_ = z_stream_s{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(z_.get(), level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    z_.reset();
    throw Error("gzip: cannot start the encoder");
  }
  buf_.resize(kOutPiece);
}

GzipEncoder::~GzipEncoder() {
  if (z_) deflateEnd(z_.get());
}

void GzipEncoder::run(std::string_view in, int mode) {
  if (done_) throw Error("gzip: write after the end");
  do {
    // zlib counts input in 32 bits.
    const size_t take = std::min<size_t>(in.size(), 1u << 30);
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->avail_in = static_cast<uInt>(take);
    in.remove_prefix(take);
    const int flush = in.empty() ? mode : Z_NO_FLUSH;
    int rc;
    do {
      z_->next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_->avail_out = static_cast<uInt>(buf_.size());
      rc = deflate(z_.get(), flush);
      if (rc == Z_STREAM_ERROR) throw Error("gzip: encoder failed");
      const size_t have = buf_.size() - z_->avail_out;
      if (have > 0) out_(std::string_view(buf_.data(), have));
    } while (z_->avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (!in.empty());
  if (mode == Z_FINISH) done_ = true;
}

void GzipEncoder::write(std::string_view in) {
  if (!in.empty()) run(in, Z_NO_FLUSH);
}
void GzipEncoder::flush() { run({}, Z_SYNC_FLUSH); }
void GzipEncoder::finish() { run({}, Z_FINISH); }

std::string gzipBytes(std::string_view in, int level) {
  std::string out;
  GzipEncoder enc(level, [&](std::string_view piece) { out.append(piece); });
  enc.write(in);
  enc.finish();
  return out;
}

std::string gunzipBytes(std::string_view in, size_t limit) {
  z_stream_s z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw Error("gzip: cannot start the decoder");
  struct End {
    z_stream_s& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  if (in.size() > (1u << 30)) throw Error("gzip: input too large");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[kOutPiece];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t have = sizeof buf - z.avail_out;
    if (out.size() + have > limit) throw Error("gzip: data larger than allowed");
    out.append(buf, have);
    if (rc == Z_STREAM_END) return out;
    // With fresh room for output every time, no progress means the input ended.
    if (rc == Z_BUF_ERROR) throw Error("gzip: cut short");
    if (rc != Z_OK) throw Error("gzip: malformed");
  }
}

Handler gzipJSONReplies(Handler h, GzipReplyOptions opts) {
  return [h = std::move(h), opts](ResponseWriter& w, Request& r) {
    GzipReplyWriter gw(w, acceptsGzip(r.headers), opts);
    h(gw, r);
    gw.finish();
  };
}

}  // namespace cuebolt::http
