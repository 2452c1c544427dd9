#include "transfer/httpget.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>

#include "base/text.h"
#include "transfer/httpget_impl.h"

namespace cuebolt::transfer {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

// Only plain http is spoken between nodes. The host may be an IPv6 literal with a
// zone ("[fe80::1%25eth0]"), which general URL parsers refuse.
Url parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) throw Error("parse url " + quote(url) + ": not an http address");
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?");
  Url u;
  u.authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  const std::string& a = u.authority;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) throw Error("parse url " + quote(url) + ": not an http address");
    u.host = a.substr(1, close - 1);
    if (close + 1 < a.size() && a[close + 1] == ':') u.port = a.substr(close + 2);
    auto zone = u.host.find("%25");
    if (zone != std::string::npos) u.host.replace(zone, 3, "%");
  } else {
    auto colon = a.rfind(':');
    u.host = a.substr(0, colon);
    if (colon != std::string::npos) u.port = a.substr(colon + 1);
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty()) throw Error("parse url " + quote(url) + ": not an http address");
  return u;
}

}  // namespace

HttpGet::HttpGet(const Context& ctx, const std::string& url, const Header& header, const HttpOptions& opt)
    : impl_(std::make_unique<Impl>(ctx, opt)) {
  auto& i = *impl_;
  ctx.check();
  Url u = parseUrl(url);
  i.connect(i.resolve(u));

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.authority);
  for (const auto& [name, values] : header)
    for (const auto& v : values) req.insert(name, v);

  i.deadline = Clock::now() + opt.headerTimeout;
  auto ec = i.run([&](auto h) { http::async_write(i.sock, req, h); });
  if (ec) i.fail("write request", ec);
  ec = i.run([&](auto h) { http::async_read_header(i.sock, i.buf, i.parser, h); });
  if (ec == beast::error::timeout) i.fail("awaiting response headers", ec, true);
  if (ec) i.fail("read response", ec);
  i.deadline.reset();
  if (auto len = i.parser.content_length(); len && !i.parser.chunked()) {
    i.direct = true;
    i.remaining = *len;
  }
}

HttpGet::~HttpGet() {
  if (!impl_) return;
  releaseSendTo(*impl_);
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
}

int HttpGet::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string HttpGet::header(const std::string& name) const {
  const auto& h = impl_->parser.get();
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

size_t HttpGet::read(char* p, size_t n) {
  auto& i = *impl_;
  if (i.ended || n == 0) return 0;
  if (i.opt.readIdle > Duration::zero()) i.deadline = Clock::now() + i.opt.readIdle;
  if (i.direct) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, i.remaining));
    if (want == 0) {
      i.ended = true;
      return 0;
    }
    size_t got = 0;
    if (i.buf.size() > 0) {  // what arrived together with the headers
      got = asio::buffer_copy(asio::buffer(p, want), i.buf.data());
      i.buf.consume(got);
    } else {
      auto ec = i.run([&](auto h) { i.sock.async_read_some(asio::buffer(p, want), h); });
      if (ec == asio::error::eof) {  // the peer closed before the announced length
        i.ended = true;
        return 0;
      }
      if (ec) i.fail("read body", ec);
      got = i.bytes;
    }
    i.remaining -= got;
    return got;
  }
  for (;;) {
    if (i.parser.is_done()) {
      i.ended = true;
      return 0;
    }
    auto& body = i.parser.get().body();
    body.data = p;
    body.size = n;
    auto ec = i.run([&](auto h) { http::async_read_some(i.sock, i.buf, i.parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      // The peer closed before the announced length: the body simply ended early.
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
        i.ended = true;
        return got;
      }
      i.fail("read body", ec);
    }
    if (got > 0) return got;
  }
}

bool HttpGet::bytesWaiting() const {
  auto& i = *impl_;
  if (i.buf.size() > 0) return true;
  error_code ec;
  const size_t n = i.sock.available(ec);
  return !ec && n > 0;
}

std::string HttpGet::readUpTo(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  impl_->deadline = Clock::now() + impl_->opt.headerTimeout;
  try {
    while (have < n) {
      size_t k = read(out.data() + have, n - have);
      if (k == 0) break;
      have += k;
    }
  } catch (const Error&) {
    if (impl_->ctx.done()) throw;
    // Otherwise what came is enough to tell the origin's answer.
  }
  impl_->deadline.reset();
  out.resize(have);
  return out;
}

}  // namespace cuebolt::transfer
