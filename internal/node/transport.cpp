/*
 * Sends HTTP/1.1 requests over plain TCP and returns each reply whole, keeping finished keep-alive
 * connections for later calls to the same host. roundTrip parses the base URL, asks checkout for
 * an idle connection or dials a new one, writes, reads header and body, and gives the descriptor
 * back through checkin. Every attempt has its own io_context, so the pool holds bare descriptors
 * tied to no context. The pool is shared between calls under mu_, and whoever takes a descriptor
 * out owns it until it is closed or checked in.
 */
#include "node/transport.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"

namespace cuebolt::node {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

struct Peer {
  tcp::endpoint ep;
  std::string host;  // host:port as written in the Host header (no zone)
  std::string key;   // the pool key: host:port with the zone
};

Peer parseBase(const std::string& base) {
  if (!startsWith(base, "http://")) throw Error("unsupported URL " + quote(base));
  std::string hp = base.substr(7);
  std::string host, port;
  if (!http::splitHostPort(hp, host, port)) throw Error("bad address " + quote(hp));
  host = http::percentDecode(host, false);
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.erase(pct);
  }
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  auto p = parseInt(port);
  if (ec || !p || *p < 1 || *p > 65535) throw Error("bad address " + quote(hp));
  Peer out;
  if (addr.is_v6() && !zone.empty()) {
    auto v6 = addr.to_v6();
    auto idx = parseInt(zone);
    // A numeric zone is the interface index itself, so "3" gives scope 3; a name is looked up, and
    // 0 means there is no such interface.
    unsigned long scope = idx ? static_cast<unsigned long>(*idx) : ::if_nametoindex(zone.c_str());
    if (scope == 0) throw Error("bad address " + quote(hp) + ": unknown zone");
    v6.scope_id(scope);
    addr = v6;
  }
  out.ep = tcp::endpoint(addr, static_cast<unsigned short>(*p));
  out.host = addr.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
  // The zone stays in the key because one link-local address on two interfaces can be two
  // machines, whose connections must not be mixed.
  out.key = hp;
  return out;
}

// A reused connection that the peer had already closed: the request is sent again
// on a fresh one.
struct StaleConn {};

// Peeks without blocking or consuming. An idle connection has nothing to read, so only "would
// block" counts as open: 0 means the peer closed, and a waiting byte would be taken for the start
// of the next reply.
bool stillOpen(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// With 3 s left and a cap of 10 s this gives 3 s; a deadline already past gives zero, never a
// negative time.
Duration until(const std::optional<Clock::time_point>& deadline, Duration cap) {
  if (!deadline) return cap;
  auto left = *deadline - Clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  return std::min(left, cap);
}

// A year rather than the largest duration, since the stream adds this to the current time and the
// sum must not overflow.
constexpr Duration kNoLimit = std::chrono::hours(24 * 365);

}  // namespace

Transport::Transport(std::string localIP, Options opts) : local_(std::move(localIP)), opts_(opts) {}

// Takes no lock, so no other call may still be running.
Transport::~Transport() {
  for (auto& [k, list] : idle_)
    for (auto& c : list) ::close(c.fd);
}

// The caller holds mu_. Hosts left without connections are erased too, so the map does not grow
// with each address ever used.
void Transport::sweepLocked(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Idle& c) {
      if (now - c.since < opts_.idleTimeout) return false;
      ::close(c.fd);
      return true;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void Transport::closeIdle() {
  std::lock_guard g(mu_);
  sweepLocked(Clock::now());
}

size_t Transport::idleCount() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& [k, list] : idle_) n += list.size();
  return n;
}

std::optional<Transport::Idle> Transport::checkout(const std::string& hostKey) {
  std::lock_guard g(mu_);
  sweepLocked(Clock::now());
  auto it = idle_.find(hostKey);
  while (it != idle_.end() && !it->second.empty()) {
    // The newest connection is tried first, as it had the least time to be dropped by the peer.
    Idle c = it->second.back();
    it->second.pop_back();
    if (stillOpen(c.fd)) return c;
    ::close(c.fd);
  }
  return std::nullopt;
}

void Transport::checkin(const std::string& hostKey, Idle c) {
  std::lock_guard g(mu_);
  auto& list = idle_[hostKey];
  // checkin takes over the descriptor in either case: a full list closes it instead of storing it.
  if (list.size() >= opts_.maxIdlePerHost) {
    ::close(c.fd);
    return;
  }
  list.push_back(c);
}

Transport::Reply Transport::roundTrip(const Context& ctx, std::string_view method, const std::string& base,
                                      const std::string& path, const std::optional<std::string>& body,
                                      const http::Headers& headers, size_t bodyLimit) {
  const Peer peer = parseBase(base);
  const std::string what = fmt::format("{} {}", method, quote(base + path));

  bhttp::request<bhttp::string_body> req;
  req.method_string(std::string(method));
  req.target(path.empty() ? "/" : path);
  req.version(11);
  req.set(bhttp::field::host, peer.host);
  for (auto& [k, v] : headers.all()) req.set(k, v);
  if (body) req.body() = *body;
  req.prepare_payload();
  req.keep_alive(true);

  // Only the first attempt may use the pool, so a repeat runs on a new connection and happens at
  // most once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<Idle> reuse = attempt == 0 ? checkout(peer.key) : std::nullopt;
    const bool reused = reuse.has_value();

    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    std::atomic<bool> canceled{false};
    // A cancel arrives while this thread is blocked in ioc.run, so the callback only sets the
    // atomic flag and posts the rest to the thread that runs ioc. reg is declared after ioc and
    // stream and is therefore destroyed before them.
    auto reg = ctx.onCancel([&] {
      canceled = true;
      net::post(ioc, [&] { stream.cancel(); });
    });
    // The context is asked first, because a cancel or a passed deadline would otherwise show up as
    // a mere socket error.
    auto fail = [&](const std::string& step, const beast::error_code& ec) -> Error {
      if (ctx.done()) {
        Error e = ctx.err();
        if (e.timeout()) return Error(what + ": hết thời gian chờ").asTimeout();
        return e;
      }
      if (ec == beast::error::timeout) return Error(fmt::format("{}: {} {}: i/o timeout", what, step, peer.host)).asTimeout();
      return Error(fmt::format("{}: {} {}: {}", what, step, peer.host, ec.message()));
    };
    // Runs one asynchronous step to its end. restart is needed because ioc stops when the step
    // before runs out of work, and run would then return at once. The flag is read before and
    // after, so a cancel between two steps is not lost.
    auto run = [&](auto start) {
      beast::error_code result = net::error::would_block;
      ioc.restart();
      if (canceled) return beast::error_code(net::error::operation_aborted);
      start(result);
      ioc.run();
      return canceled ? beast::error_code(net::error::operation_aborted) : result;
    };
    const auto deadline = ctx.deadline();

    beast::error_code ec;
    if (reused) {
      stream.socket().assign(reuse->family == AF_INET6 ? tcp::v6() : tcp::v4(), reuse->fd, ec);
      if (ec) {
        ::close(reuse->fd);
        continue;
      }
    } else {
      auto& sock = stream.socket();
      sock.open(peer.ep.protocol(), ec);
      if (!ec && !local_.empty()) {
        auto la = net::ip::make_address(local_, ec);
        // Port 0 fixes only the source address and leaves the port to the system.
        if (!ec) sock.bind(tcp::endpoint(la, 0), ec);
      }
      if (ec) throw fail("dial tcp", ec);
      int fd = sock.native_handle(), on = 1;
      int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opts_.keepAlive).count());
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      stream.expires_after(until(deadline, opts_.connectTimeout));
      ec = run([&](beast::error_code& out) { stream.async_connect(peer.ep, [&](beast::error_code e) { out = e; }); });
      if (ec) throw fail("dial tcp", ec);
    }

    stream.expires_after(until(deadline, kNoLimit));
    ec = run([&](beast::error_code& out) {
      bhttp::async_write(stream, req, [&](beast::error_code e, size_t) { out = e; });
    });
    if (ec) {
      if (reused && !canceled) continue;
      throw fail("write tcp", ec);
    }

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    // A HEAD reply may state a Content-Length but has no body; without skip the parser would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    stream.expires_after(until(deadline, opts_.headerTimeout));
    ec = run([&](beast::error_code& out) {
      bhttp::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) { out = e; });
    });
    // A stated length above bodyLimit fails here already. That is reported as a cut reply with its
    // status, not as an error.
    bool cut = ec == bhttp::error::body_limit;
    if (ec && !cut) {
      bool closedEarly = ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                         ec == net::error::connection_reset || ec == net::error::broken_pipe;
      if (reused && closedEarly && !canceled && buf.size() == 0) continue;
      throw fail("read tcp", ec);
    }
    if (!cut && !parser.is_done()) {
      stream.expires_after(until(deadline, kNoLimit));
      ec = run([&](beast::error_code& out) {
        bhttp::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { out = e; });
      });
      cut = ec == bhttp::error::body_limit;
      if (ec && !cut) throw fail("read tcp", ec);
    }

    Reply reply;
    auto& msg = parser.get();
    reply.status = static_cast<int>(msg.result_int());
    reply.body = std::move(msg.body());
    reply.cut = cut;
    // Only a connection standing exactly at the end of a reply is pooled; bytes left over would be
    // read as the start of the next one.
    if (!cut && parser.is_done() && msg.keep_alive() && buf.size() == 0 && !canceled) {
      // The cancel callback goes first, so that it cannot act on a connection another call may
      // soon own. release then detaches the descriptor, which the stream's destructor would
      // otherwise close.
      reg.reset();
      int family = peer.ep.protocol() == tcp::v6() ? AF_INET6 : AF_INET;
      stream.expires_never();
      int fd = stream.socket().release(ec);
      if (!ec && fd >= 0) checkin(peer.key, Idle{fd, family, Clock::now()});
    }
    return reply;
  }
  throw Error(what + ": connection closed by peer");
}

}  // namespace cuebolt::node
