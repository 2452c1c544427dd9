#include "transfer/httpget.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/aio.h"
#include "base/error.h"
#include "base/text.h"

namespace cuebolt::transfer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Url {
  std::string host;       // without brackets; an IPv6 zone follows "%"
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query
};

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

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

struct HttpGet::Impl {
  Context ctx;
  HttpOptions opt;
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  bool ended = false;
  // A body of known length is read straight into the caller's buffer; the parser
  // only frames the others (chunked, or up to the end of the connection).
  bool direct = false;
  uint64_t remaining = 0;
  size_t bytes = 0;  // the count of the last operation that reports one
  // The limit of the operations now under way; none: only the Context ends them.
  std::optional<Clock::time_point> deadline;
  // The kernel pipe body bytes pass through on their way to another socket, made on
  // the first such move; spliceOff once the kernel refused a move.
  int pipe[2] = {-1, -1};
  bool spliceOff = false;
  std::vector<char> copyBuf;

  Impl(const Context& c, const HttpOptions& o) : ctx(c), opt(o) {
    parser.body_limit(boost::none);
    buf.reserve(1 << 16);  // reads are as large as the buffer's free room
  }

  // Runs one asynchronous operation to its end on this thread. A time-out or a
  // cancellation closes the connection: nothing more can be read from it.
  template <class Start>
  error_code run(Start start) {
    auto r = aio::runBounded(ioc, ctx, deadline, start, [this] {
      error_code ec;
      sock.cancel(ec);
      sock.close(ec);
    });
    if (r.canceled || ctx.done()) throw ctx.err();
    bytes = r.bytes;
    return r.ec;
  }

  [[noreturn]] void fail(const std::string& what, const error_code& ec, bool timeout = false) {
    Error e(what + ": " + lowerFirst(ec.message()));
    if (timeout || ec == beast::error::timeout) e.asTimeout();
    throw e;
  }

  std::vector<tcp::endpoint> resolve(const Url& u) {
    unsigned short port = 0;
    try {
      int p = std::stoi(u.port);
      if (p <= 0 || p > 65535) throw std::out_of_range("port");
      port = static_cast<unsigned short>(p);
    } catch (const std::exception&) {
      throw Error("parse url: bad port in " + u.authority);
    }
    std::vector<tcp::endpoint> out;
    auto d = aio::resolve(ioc, ctx, u.host, port, Clock::now() + opt.dialTimeout, out);
    if (d.result.canceled || ctx.done()) throw ctx.err();
    if (d.result.timedOut) fail("lookup " + u.host, asio::error::timed_out, true);
    if (!d.ok()) fail("lookup " + u.host, d.result.ec);
    return out;
  }

  void connect(const std::vector<tcp::endpoint>& eps) {
    aio::DialOptions dial{opt.localIP, {aio::KeepAlive{opt.keepAlive}, false}};
    auto d = aio::connect(ioc, ctx, sock, eps, Clock::now() + opt.dialTimeout, dial);
    if (d.ok()) return;
    if (d.result.canceled || ctx.done()) throw ctx.err();
    std::string where = d.endpoint.address().to_string() + ":" + std::to_string(d.endpoint.port());
    if (d.step == aio::Dialed::Step::Bind) fail("dial tcp " + where + " from " + opt.localIP, d.result.ec);
    fail("dial tcp " + where, d.result.ec, d.result.timedOut);
  }
};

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
  for (int& p : impl_->pipe)
    if (p >= 0) ::close(p);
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

namespace cuebolt::transfer {

namespace {

[[noreturn]] void writeFailed(const char* what, int err) {
  throw Error(std::string(what) + ": " + std::strerror(err));
}

// Waits until `out` takes more bytes; a client that takes none before `by` ends the
// move.
void awaitWritable(int out, Clock::time_point by) {
  if (!aio::waitReady(out, true, by)) throw Error("write: i/o timeout").asTimeout();
}

void sendAllTo(int out, const char* p, size_t n, Clock::time_point by) {
  while (n > 0) {
    ssize_t w = ::send(out, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitWritable(out, by);
        continue;
      }
      writeFailed("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

size_t HttpGet::sendTo(int out, size_t n, Clock::time_point writeBy) {
  auto& i = *impl_;
  if (i.ended || n == 0) return 0;
  // Bytes that came with the headers, a body the parser must frame, or a kernel
  // that refused: through a buffer.
  auto copy = [&] {
    if (i.copyBuf.empty()) i.copyBuf.resize(256 * 1024);
    size_t got = read(i.copyBuf.data(), std::min(n, i.copyBuf.size()));
    sendAllTo(out, i.copyBuf.data(), got, writeBy);
    return got;
  };
  if (!i.direct || i.buf.size() > 0 || i.spliceOff) return copy();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, i.remaining));
  if (want == 0) {
    i.ended = true;
    return 0;
  }
  if (i.pipe[0] < 0) {
    if (::pipe2(i.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      i.spliceOff = true;
      return copy();
    }
    // A larger pipe moves more per call; the system's own size when it refuses.
    (void)::fcntl(i.pipe[1], F_SETPIPE_SZ, 1 << 20);
    error_code ec;
    i.sock.native_non_blocking(true, ec);
  }
  if (i.opt.readIdle > Duration::zero()) i.deadline = Clock::now() + i.opt.readIdle;
  const int in = i.sock.native_handle();
  ssize_t got;
  for (;;) {
    got = ::splice(in, nullptr, i.pipe[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) break;
    if (got == 0) {  // the peer closed before the announced length
      i.ended = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits on this object's own loop: the deadline and the Context end the wait
      // (and close the connection).
      auto ec = i.run([&](auto h) { i.sock.async_wait(tcp::socket::wait_read, h); });
      if (ec) i.fail("read body", ec);
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      i.spliceOff = true;
      return copy();
    }
    i.fail("read body", error_code(errno, boost::system::system_category()));
  }
  i.remaining -= static_cast<uint64_t>(got);
  // Everything taken into the pipe goes out before returning: the pipe is empty
  // between calls.
  size_t left = static_cast<size_t>(got);
  while (left > 0) {
    ssize_t w = ::splice(i.pipe[0], nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (w > 0) {
      left -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitWritable(out, writeBy);
      continue;
    }
    if (w < 0 && errno == EINVAL) {  // `out` takes no spliced bytes: empty the pipe by hand
      i.spliceOff = true;
      if (i.copyBuf.empty()) i.copyBuf.resize(256 * 1024);
      while (left > 0) {
        ssize_t r = ::read(i.pipe[0], i.copyBuf.data(), std::min(left, i.copyBuf.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          i.ended = true;
          writeFailed("write", r < 0 ? errno : EIO);
        }
        sendAllTo(out, i.copyBuf.data(), static_cast<size_t>(r), writeBy);
        left -= static_cast<size_t>(r);
      }
      break;
    }
    i.ended = true;  // bytes stuck in the pipe: nothing more can follow them
    writeFailed("write", w < 0 ? errno : EPIPE);
  }
  return static_cast<size_t>(got);
}

}  // namespace cuebolt::transfer
