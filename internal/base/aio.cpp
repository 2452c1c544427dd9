/*
 * Runs asynchronous network operations as blocking calls that a deadline or a cancelled Context
 * can end early. Bound drives the io_context on the calling thread until the operation completes,
 * then drains the handlers that still point to it. Dialing first turns a host into endpoints and
 * then tries them in order under one shared deadline. The last functions turn the resulting error
 * codes into texts for the user.
 */
#include "base/aio.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <cerrno>

namespace cuebolt::aio {

namespace asio = boost::asio;

namespace detail {

Bound::Bound(asio::io_context& ioc, const Context& ctx, std::optional<Clock::time_point> deadline,
             std::function<void()> cancel)
    : ioc_(ioc), ctx_(ctx), cancel_(std::move(cancel)), timer_(ioc) {
  // An already cancelled context arms no timer and registers nothing, so the destructor has
  // nothing to drain.
  if (ctx_.done()) {
    open_ = false;
    result_.ec = asio::error::operation_aborted;
    result_.canceled = true;
    return;
  }
  if (deadline) {
    timerArmed_ = true;
    timer_.expires_at(*deadline);
    timer_.async_wait([this](const error_code& ec) {
      // A cancelled timer also calls back, with an error set; only a real expiry counts as the
      // deadline.
      if (!ec) end(true);
    });
  }
  // Cancellation comes from any thread; the operation is cancelled on the thread
  // that runs it.
  reg_ = ctx_.onCancel([this] { asio::post(ioc_, [this] { end(false); }); });
}

Bound::~Bound() {
  if (open_) clear();
}

// A cancellation under way on another thread still posts to this frame: wait for
// it, then run what it and the cancelled timer left behind.
void Bound::clear() {
  if (cleared_) return;
  cleared_ = true;
  // Set before the poll below, so a late end() returns without calling cancel_ on an operation
  // that is already over.
  finished_ = true;
  if (timerArmed_) timer_.cancel();
  reg_.reset();
  // A context that ran out of work stays stopped, and poll() would then run nothing until it is
  // restarted.
  ioc_.restart();
  ioc_.poll();
}

// The first of deadline and cancellation wins. This only asks the operation to stop; the wait goes
// on until complete() delivers its outcome.
void Bound::end(bool byDeadline) {
  if (finished_ || ending_) return;
  ending_ = true;
  (byDeadline ? result_.timedOut : result_.canceled) = true;
  cancel_();
}

void Bound::complete(const error_code& ec, size_t bytes) {
  finished_ = true;
  result_.ec = ec;
  result_.bytes = bytes;
  if (timerArmed_) timer_.cancel();
}

Result Bound::wait() {
  ioc_.restart();
  // run_one() returns 0 when no work is left, which ends the loop even if complete() was never
  // called.
  while (!finished_ && ioc_.run_one() > 0) {
  }
  if (!finished_) result_.ec = asio::error::operation_aborted;  // nothing was started
  clear();
  if (!result_.ec) {
    // The operation succeeded although the deadline or a cancellation came at nearly the same
    // moment, so success stands.
    result_.timedOut = result_.canceled = false;
  } else if (result_.timedOut) {
    // Replaces the error that the cancelled operation gave, so callers see one code for an expired
    // deadline.
    result_.ec = boost::beast::error::timeout;
  }
  return result_;
}

}  // namespace detail

// Durations are cut to whole seconds, so 2.9 s becomes 2. Without a positive interval the idle
// time serves for both: idle 15 s gives probes every 15 s.
void tune(sock::Native fd, const Tuning& t) {
  auto secs = [](Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
  if (!t.keepAlive) return sock::tune(fd, t.noDelay, false, 0, 0, 0);
  int idle = secs(t.keepAlive->idle);
  int intvl = t.keepAlive->interval > Duration::zero() ? secs(t.keepAlive->interval) : idle;
  sock::tune(fd, t.noDelay, true, idle, intvl, t.keepAlive->count);
}

Dialed resolve(asio::io_context& ioc, const Context& ctx, const std::string& host, unsigned short port,
               Clock::time_point deadline, std::vector<tcp::endpoint>& out) {
  Dialed d;
  std::string h = host;
  // An IPv6 literal may come in URL form: "[::1]" becomes "::1", which make_address accepts.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  // A literal address needs no lookup, so neither the deadline nor the context is looked at here.
  if (!ec) {
    d.endpoint = tcp::endpoint(addr, port);
    out.push_back(d.endpoint);
    return d;
  }
  tcp::resolver resolver(ioc);
  tcp::resolver::results_type found;
  d.result = runBounded(
      ioc, ctx, deadline,
      [&](auto done) {
        resolver.async_resolve(h, std::to_string(port), [&found, done](const error_code& e, tcp::resolver::results_type r) {
          found = std::move(r);
          done(e);
        });
      },
      [&] { resolver.cancel(); });
  if (!d.ok()) {
    d.step = Dialed::Step::Lookup;
    return d;
  }
  for (const auto& e : found) out.push_back(e.endpoint());
  // A lookup that succeeds with no addresses counts as a failure, so an ok result means at least
  // one endpoint.
  if (out.empty()) {
    d.result.ec = asio::error::host_not_found;
    d.step = Dialed::Step::Lookup;
  }
  return d;
}

// A refused or unreachable address moves on to the next one, while a failure to open or bind the
// socket returns at once. The deadline covers all addresses together: if the first uses it up, the
// others are not tried. On failure the socket is left closed, and the result describes the last
// address tried.
Dialed connect(asio::io_context& ioc, const Context& ctx, tcp::socket& sock, std::span<const tcp::endpoint> eps,
               Clock::time_point deadline, const DialOptions& opt) {
  Dialed d;
  // Stands only when the list of endpoints is empty.
  d.result.ec = asio::error::host_not_found;
  d.step = Dialed::Step::Connect;
  std::optional<asio::ip::address> local;
  for (const auto& ep : eps) {
    d = Dialed{};
    d.endpoint = ep;
    auto fail = [&](Dialed::Step step, const error_code& ec) {
      d.step = step;
      d.result.ec = ec;
      error_code ignored;
      sock.close(ignored);
      return d;
    };
    if (ctx.done()) {
      d.result.canceled = true;
      return fail(Dialed::Step::Connect, asio::error::operation_aborted);
    }
    if (Clock::now() >= deadline) {  // no time left for this address
      d.result.timedOut = true;
      return fail(Dialed::Step::Connect, asio::error::timed_out);
    }
    error_code ec;
    // Each attempt needs a fresh socket, as the next address may be of the other IP family.
    sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) return fail(Dialed::Step::Open, ec);
    if (!opt.localIP.empty()) {
      if (!local) local = asio::ip::make_address(opt.localIP, ec);
      // Port 0 lets the system choose the local port; only the address is fixed.
      if (!ec) sock.bind(tcp::endpoint(*local, 0), ec);
      if (ec) return fail(Dialed::Step::Bind, ec);
    }
    tune(sock.native_handle(), opt.tuning);
    d.result = runBounded(
        ioc, ctx, deadline, [&](auto done) { sock.async_connect(ep, done); },
        [&] {
          error_code ignored;
          // Closing the socket makes the pending connect complete with an error, which ends the
          // wait.
          sock.close(ignored);
        });
    if (d.ok()) return d;
    d.step = Dialed::Step::Connect;
    // Deadline and cancellation apply to the whole dial, so another address could not do better.
    if (d.result.timedOut || d.result.canceled) break;
  }
  if (!d.ok()) {
    error_code ignored;
    sock.close(ignored);
  }
  return d;
}

Dialed dial(asio::io_context& ioc, const Context& ctx, tcp::socket& sock, const std::string& host,
            unsigned short port, Clock::time_point deadline, const DialOptions& opt) {
  std::vector<tcp::endpoint> eps;
  Dialed d = resolve(ioc, ctx, host, port, deadline, eps);
  if (!d.ok()) return d;
  return connect(ioc, ctx, sock, eps, deadline, opt);
}

bool idleUsable(sock::Native fd) { return sock::idleUsable(fd); }

bool waitReady(sock::Native fd, bool forWrite, std::optional<Clock::time_point> deadline) {
  return sock::waitReady(fd, forWrite, deadline);
}

// Returns nothing for an error without a common wording, leaving the text to the caller. The
// separate timedOut flag is needed because Bound reports its deadline with Beast's timeout code,
// which does not equal timed_out.
std::optional<std::string> commonNetFailure(NetStep step, std::string_view who, const error_code& ec,
                                            bool timedOut) {
  namespace e = asio::error;
  const std::string w(who);
  // Each reads whole on its own: a shortened text keeps its end, so it stays
  // short enough (under 80 bytes with an IPv4 address and port) to be kept whole.
  if (timedOut || ec == e::timed_out)
    return step == NetStep::Connect ? "hết thời gian chờ kết nối tới " + w : "hết thời gian chờ " + w + " trả lời";
  if (ec == e::connection_refused) return w + " từ chối kết nối";
  if (ec == e::host_unreachable || ec == e::network_unreachable || ec == e::network_down)
    return "không có đường tới " + w;
  if (ec == e::connection_reset || ec == e::connection_aborted) return "kết nối với " + w + " bị ngắt giữa chừng";
  return std::nullopt;
}

std::string netErrorText(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return "máy kia từ chối kết nối";
  if (ec == e::timed_out) return "hết thời gian chờ";
  if (ec == e::host_unreachable || ec == e::network_unreachable || ec == e::network_down)
    return "không có đường tới máy kia";
  if (ec == e::connection_reset || ec == e::connection_aborted) return "kết nối bị ngắt giữa chừng";
  std::string s = ec.message();
  // The cast keeps bytes above 127 within the range tolower accepts.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace cuebolt::aio
