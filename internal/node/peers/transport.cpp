/*
 * Performs one blocking HTTP/1.1 exchange with a peer given by IP address, keeping finished
 * connections for later calls. roundTrip parses the base URL, takes an idle connection from the
 * pool or dials a new one, writes the request, reads the reply and hands the connection back if
 * nothing is left on it. The idle connections and the event loops are shared between calls under
 * mu_, which is not held during network traffic. Idle entries are raw descriptors, so whoever
 * removes one from the pool must close it or pass it on.
 */
#include "node/peers/transport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/aio.h"
#include "base/locks.h"
#include "base/sockets.h"
#include "base/text.h"
#include "netx/system.h"

namespace cuebolt::node {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

struct PeerEndpoint {
  tcp::endpoint ep;
  std::string host;  // host:port as written in the Host header (no zone)
  std::string key;   // the pool key: host:port with the zone
};

// Accepts IP literals only, since make_address resolves no names. A host of fe80::1%253 is
// percent-decoded to fe80::1%3, giving address fe80::1 with scope 3. The Host header leaves the
// zone out, but the pool key keeps it, because the same link-local address on two interfaces can
// be two machines.
PeerEndpoint parseBase(const std::string& base) {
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
  PeerEndpoint out;
  if (addr.is_v6() && !zone.empty()) {
    auto v6 = addr.to_v6();
    auto idx = parseInt(zone);
    // A numeric zone is taken as the interface index, any other is looked up by name; 0 stands for
    // no interface and is rejected.
    unsigned long scope = idx ? static_cast<unsigned long>(*idx)
                              : static_cast<unsigned long>(netx::systemNet().interfaceIndex(zone).value_or(0));
    if (scope == 0) throw Error("bad address " + quote(hp) + ": unknown zone");
    v6.scope_id(scope);
    addr = v6;
  }
  out.ep = tcp::endpoint(addr, static_cast<unsigned short>(*p));
  out.host = addr.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
  out.key = hp;
  return out;
}

// The shorter of the cap and the time left: with 2 s to the deadline and a cap of 5 s it gives 2
// s, after the deadline zero, and without a deadline the cap.
Duration until(const std::optional<Clock::time_point>& deadline, Duration cap) {
  if (!deadline) return cap;
  auto left = *deadline - Clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  return std::min(left, cap);
}

// A finite year, because the value is added to Clock::now(), where the largest Duration would
// overflow.
constexpr Duration kNoLimit = std::chrono::hours(24 * 365);

// Idle connections kept for all peers together, beside the limit per peer: a node
// that talked to many peers does not hold a descriptor for each of them.
constexpr size_t kMaxIdleAll = 32;

}  // namespace

// A loop lent to one call; back to the pool when the call ends, its socket closed
// before (declared after the lease).
class Transport::LoopLease {
 public:
  explicit LoopLease(Transport& t) : t_(t), loop_(t.takeLoop()) {}
  ~LoopLease() { t_.giveLoop(std::move(loop_)); }
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;
  net::io_context& get() { return *loop_; }

 private:
  Transport& t_;
  std::unique_ptr<net::io_context> loop_;
};

// New connections are dialled from this one local address, so the pool key does not need to
// include it.
Transport::Transport(std::string localIP, Options opts) : local_(std::move(localIP)), opts_(opts) {}

Transport::~Transport() {
  // No lock is taken, so no call may still be running when the transport is destroyed.
  for (auto& [k, list] : idle_)
    for (auto& c : list) sock::close(c.fd);
}

// A loop is created only when all others are lent out, so the pool grows to the highest number of
// calls that ran at once.
std::unique_ptr<net::io_context> Transport::takeLoop() {
  MutexLock g(mu_);
  if (loops_.empty()) return std::make_unique<net::io_context>();
  auto loop = std::move(loops_.back());
  loops_.pop_back();
  return loop;
}

void Transport::giveLoop(std::unique_ptr<net::io_context> loop) {
  MutexLock g(mu_);
  loops_.push_back(std::move(loop));
}

// The caller must hold mu_. Lists left empty are erased too, otherwise the map would keep a key
// for each peer ever called.
void Transport::sweepLocked(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Idle& c) {
      if (now - c.since < opts_.idleTimeout) return false;
      sock::close(c.fd);
      return true;
    });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void Transport::closeIdle() {
  MutexLock g(mu_);
  sweepLocked(Clock::now());
}

size_t Transport::idleCount() const {
  MutexLock g(mu_);
  size_t n = 0;
  for (auto& [k, list] : idle_) n += list.size();
  return n;
}

// Takes the newest connection first, as checkin appends at the back; it is the least likely to
// have been closed by the peer. Unusable ones are closed on the way. The caller owns the
// descriptor it gets.
std::optional<Transport::Idle> Transport::checkout(const std::string& hostKey) {
  MutexLock g(mu_);
  sweepLocked(Clock::now());
  auto it = idle_.find(hostKey);
  while (it != idle_.end() && !it->second.empty()) {
    Idle c = it->second.back();
    it->second.pop_back();
    if (aio::idleUsable(c.fd)) return c;
    sock::close(c.fd);
  }
  return std::nullopt;
}

// Takes over the descriptor in either case: it is stored, or closed when a limit is reached.
void Transport::checkin(const std::string& hostKey, Idle c) {
  MutexLock g(mu_);
  size_t total = 0;
  for (auto& [k, l] : idle_) total += l.size();
  auto& list = idle_[hostKey];
  if (list.size() >= opts_.maxIdlePerHost || total >= kMaxIdleAll) {
    // The lookup above creates a missing entry; with 32 idle connections elsewhere and none for
    // this host, that empty entry is removed again.
    if (list.empty()) idle_.erase(hostKey);
    sock::close(c.fd);
    return;
  }
  list.push_back(c);
}

Transport::Reply Transport::roundTrip(const Context& ctx, std::string_view method, const std::string& base,
                                      const std::string& path, const std::optional<std::string>& body,
                                      const http::Headers& headers, size_t bodyLimit) {
  const PeerEndpoint peer = parseBase(base);
  const std::string what = fmt::format("{} {}", method, quote(base + path));

  bhttp::request<bhttp::string_body> req;
  req.method_string(std::string(method));
  req.target(path.empty() ? "/" : path);
  req.version(11);
  req.set(bhttp::field::host, peer.host);
  for (auto& [k, v] : headers.all()) req.set(k, v);
  if (body) req.body() = *body;
  // Derives the length header from the body, so it must come after the body is set.
  req.prepare_payload();
  req.keep_alive(true);

  // Only the first attempt may use a pooled connection; the second dials, so a stale connection
  // costs one retry and its failure is not reported as the peer's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Idle reuse;
    bool reused = false;
    if (attempt == 0) {
      if (auto idle = checkout(peer.key)) {
        reuse = *idle;
        reused = true;
      }
    }

    LoopLease lease(*this);
    net::io_context& ioc = lease.get();
    tcp::socket sock(ioc);
    auto fail = [&](const std::string& step, const aio::Result& r) -> Error {
      // The context is asked first: a call that was cancelled or ran out of time also surfaces as
      // a socket error, which would otherwise be blamed on the peer.
      if (ctx.done()) {
        Error e = ctx.err();
        if (e.timeout()) return Error(what + ": hết thời gian chờ").asTimeout();
        return e;
      }
      const auto netStep = step == "dial tcp" ? aio::NetStep::Connect : aio::NetStep::Talk;
      if (auto said = aio::commonNetFailure(netStep, "máy " + peer.host, r.ec, r.timedOut)) {
        Error e(*said);
        if (r.timedOut || r.ec == net::error::timed_out) e.asTimeout();
        return e;
      }
      return Error(fmt::format("{}: {} {}: {}", what, step, peer.host, aio::netErrorText(r.ec)));
    };
    const auto deadline = ctx.deadline();
    // Each step is bounded by the caller's deadline, and the connect and the wait
    // for the reply's header by their own limits too.
    auto run = [&](Duration cap, auto start) {
      return aio::runBounded(ioc, ctx, Clock::now() + until(deadline, cap), start, [&] {
        beast::error_code ignored;
        sock.cancel(ignored);
      });
    };

    if (reused) {
      beast::error_code ec;
      // The socket must be told the address family of a bare descriptor, which is why it is stored
      // with each idle connection. If assign fails, the socket has not taken ownership and the
      // descriptor is closed by hand.
      sock.assign(reuse.v6 ? tcp::v6() : tcp::v4(), reuse.fd, ec);
      if (ec) {
        cuebolt::sock::close(reuse.fd);
        continue;
      }
    } else {
      aio::DialOptions dial{local_, {aio::KeepAlive{opts_.keepAlive}, false}};
      auto d = aio::connect(ioc, ctx, sock, {&peer.ep, 1}, Clock::now() + until(deadline, opts_.connectTimeout), dial);
      if (!d.ok()) throw fail("dial tcp", d.result);
    }

    auto r = run(kNoLimit, [&](auto done) { bhttp::async_write(sock, req, done); });
    if (!r.ok()) {
      // The peer may have closed a pooled connection after checkout tested it, so a failed write
      // there leads to a fresh dial.
      if (reused && !ctx.done()) continue;
      throw fail("write tcp", r);
    }

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    // A HEAD reply may announce a Content-Length yet carries no body; without this the read would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    r = run(opts_.headerTimeout, [&](auto done) { bhttp::async_read_header(sock, buf, parser, done); });
    // Exceeding the body limit is not an error but a reply marked cut. A Content-Length above the
    // limit already shows here, a chunked body only while it is being read.
    bool cut = r.ec == bhttp::error::body_limit;
    if (!r.ok() && !cut) {
      const auto& ec = r.ec;
      bool closedEarly = ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                         ec == net::error::connection_reset || ec == net::error::broken_pipe;
      // Retried only if the peer closed the pooled connection before any byte of a reply arrived;
      // a timeout or a partial header is reported instead.
      if (reused && closedEarly && !ctx.done() && buf.size() == 0) continue;
      throw fail("read tcp", r);
    }
    // A reply without a body is complete once its header is read, so the second read is skipped.
    if (!cut && !parser.is_done()) {
      r = run(kNoLimit, [&](auto done) { bhttp::async_read(sock, buf, parser, done); });
      cut = r.ec == bhttp::error::body_limit;
      if (!r.ok() && !cut) throw fail("read tcp", r);
    }

    Reply reply;
    auto& msg = parser.get();
    reply.status = static_cast<int>(msg.result_int());
    reply.body = std::move(msg.body());
    reply.cut = cut;
    // Kept only when this answer was read to its last byte and nothing followed it
    // (a kept connection must never hand one call's answer to another):
    // an interim (1xx) answer is followed by the real one, which must not reach
    // the next call.
    if (!cut && parser.is_done() && reply.status >= 200 && msg.keep_alive() && buf.size() == 0 && !ctx.done()) {
      const bool v6 = peer.ep.protocol() == tcp::v6();
      beast::error_code ec;
      // release takes the descriptor out of the socket, whose destructor would otherwise close it
      // at the end of this scope while the pool still held it.
      cuebolt::sock::Native fd = sock.release(ec);
      if (!ec && fd != cuebolt::sock::kNone) checkin(peer.key, Idle{fd, v6, Clock::now()});
    }
    return reply;
  }
  throw Error(what + ": connection closed by peer");
}

}  // namespace cuebolt::node
