#pragma once
// The inside of an HttpGet, shared by its portable part and the platform's way of
// moving body bytes on to another socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/aio.h"
#include "base/error.h"
#include "transfer/httpget.h"

namespace cuebolt::transfer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// An address of plain http, taken apart.
struct Url {
  std::string host;       // without brackets; an IPv6 zone follows "%"
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query
};

// The system's text for a failure, lower-cased at its start.
std::string lowerFirst(std::string s);

// A connection and the loop its operations run on; it may serve one request after
// another, each HttpGet in turn.
struct HttpConn {
  asio::io_context ioc;
  tcp::socket sock{ioc};
};

struct HttpGet::Impl {
  Context ctx;
  HttpOptions opt;
  std::unique_ptr<HttpConn> conn;
  asio::io_context& ioc;
  tcp::socket& sock;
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
  // The kernel pipe body bytes pass through on their way to another socket (Linux),
  // made on the first such move; spliceOff once the kernel refused a move, and
  // always where there is no such pipe.
  int pipe[2] = {-1, -1};
  bool spliceOff = false;
  std::vector<char> copyBuf;
  // Where the connection goes back to when its answer was read to the end (reuse).
  std::string poolKey;
  // Something failed on the connection: it is never used again.
  bool broken = false;
  // The other end as a person reads it (address:port), once known.
  std::string where;

  // A new connection when none is given.
  Impl(const Context& c, const HttpOptions& o, std::unique_ptr<HttpConn> kept = nullptr)
      : ctx(c), opt(o), conn(kept ? std::move(kept) : std::make_unique<HttpConn>()), ioc(conn->ioc), sock(conn->sock) {
    parser.body_limit(boost::none);
    buf.reserve(1 << 16);  // reads are as large as the buffer's free room
  }

  // Whether the connection can carry the next request: the answer was read to its
  // end and nothing is left over, nothing failed, and the origin keeps it open.
  bool reusable() const {
    if (!opt.reuse || broken || !sock.is_open() || pipe[0] >= 0 || !copyBuf.empty()) return false;
    if (!parser.is_header_done() || !parser.keep_alive() || buf.size() != 0) return false;
    return direct ? remaining == 0 : parser.is_done();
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
    if (r.canceled || ctx.done()) {
      broken = true;
      throw ctx.err();
    }
    bytes = r.bytes;
    return r.ec;
  }

  [[noreturn]] void fail(const std::string& what, const error_code& ec, bool timeout = false) {
    broken = true;
    Error e(what + ": " + aio::netErrorText(ec));
    if (timeout || ec == beast::error::timeout) e.asTimeout();
    throw e;
  }

  // A failure while talking over the connection: the common ones wholly in the
  // pages' language, naming the other end.
  [[noreturn]] void failTalk(const std::string& what, const error_code& ec, bool timeout = false) {
    const bool timedOut = timeout || ec == beast::error::timeout;
    if (where.empty()) {
      error_code ignored;
      auto ep = sock.remote_endpoint(ignored);
      if (!ignored) where = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    if (auto said = aio::commonNetFailure(aio::NetStep::Talk, where.empty() ? "máy kia" : "máy " + where, ec, timedOut)) {
      broken = true;
      Error e(*said);
      if (timedOut || ec == asio::error::timed_out) e.asTimeout();
      throw e;
    }
    fail(what, ec, timeout);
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
    if (d.ok()) {
      where = d.endpoint.address().to_string() + ":" + std::to_string(d.endpoint.port());
      return;
    }
    if (d.result.canceled || ctx.done()) throw ctx.err();
    where = d.endpoint.address().to_string() + ":" + std::to_string(d.endpoint.port());
    if (d.step == aio::Dialed::Step::Bind) fail("dial tcp " + where + " from " + opt.localIP, d.result.ec);
    if (auto said = aio::commonNetFailure(aio::NetStep::Connect, "máy " + where, d.result.ec,
                                          d.result.timedOut)) {
      broken = true;
      Error e(*said);
      if (d.result.timedOut || d.result.ec == asio::error::timed_out) e.asTimeout();
      throw e;
    }
    fail("dial tcp " + where, d.result.ec, d.result.timedOut);
  }
};

// Lets go of what sendTo() made (the pipe); run when the HttpGet goes.
void releaseSendTo(HttpGet::Impl& i);

}  // namespace cuebolt::transfer
