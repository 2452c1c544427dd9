#pragma once
// Blocking network calls built from Asio operations, and the one way the program
// opens a TCP connection.
//
// BOUNDED OPERATIONS
// A network call looks blocking to its caller. It starts one asynchronous operation
// on an io_context that only the calling thread runs, and runs that io_context until
// the operation completes, its deadline passes, or the caller's Context ends. The
// last two call the caller's cancel function (cancel or close the socket) on the
// calling thread; the operation then completes with its abort error.
// - A deadline ends the operation the way Beast's tcp_stream does: the error is
//   beast::error::timeout and timedOut is set.
// - A Context that ends (cancelled, or by its own deadline) sets canceled; a Context
//   that has already ended starts nothing. Callers answer with the context's error.
// - An operation that completed well before a cancellation took effect keeps its
//   result: neither flag is set.
// - When runBounded returns, nothing of it is left on the io_context: the deadline
//   timer and a cancellation posted from another thread have run to their end, and
//   the io_context can serve the next call.
//
// DIALLING
// resolve() and connect() make one TCP connection within a deadline, aborted by the
// Context, each attempt bound to a local address when one is given (a peer on a
// link-local network is reachable only through that link's address) and set up with
// keep-alive probes, so a peer that vanished without a word (a laptop gone from the
// network) is noticed while the connection is quiet. dial() is both under one
// deadline. They report what failed, with timedOut or canceled set as for a bounded
// operation, and leave the wording to the caller.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/sockets.h"

namespace cuebolt::aio {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

struct Result {
  error_code ec;
  size_t bytes = 0;       // what a read or write reported
  bool timedOut = false;  // the deadline ended the operation
  bool canceled = false;  // the Context ended it, or had ended before it started
  bool ok() const { return !ec; }
};

namespace detail {

// The part of runBounded that does not depend on the operation.
class Bound {
 public:
  Bound(boost::asio::io_context& ioc, const Context& ctx, std::optional<Clock::time_point> deadline,
        std::function<void()> cancel);
  ~Bound();  // clears up also when start() threw
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  // False when the Context had already ended: start nothing, return result().
  bool open() const { return open_; }
  void complete(const error_code& ec, size_t bytes);
  // Runs the io_context until the operation has completed, then clears up.
  Result wait();
  Result result() const { return result_; }

 private:
  void end(bool byDeadline);
  void clear();

  boost::asio::io_context& ioc_;
  Context ctx_;
  std::function<void()> cancel_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  bool open_ = true;
  bool finished_ = false;
  bool ending_ = false;  // cancel_ was called
  bool cleared_ = false;
  Result result_;
  Context::Registration reg_;  // last: ends before the rest goes
};

}  // namespace detail

// Runs one asynchronous operation to its end on this thread. start(done) begins it;
// done(ec) or done(ec, bytes) must be called once when it completes. cancel() aborts
// it. No deadline: only the Context bounds it.
template <class Start, class Cancel>
Result runBounded(boost::asio::io_context& ioc, const Context& ctx, std::optional<Clock::time_point> deadline,
                  Start&& start, Cancel&& cancel) {
  detail::Bound b(ioc, ctx, deadline, std::forward<Cancel>(cancel));
  if (!b.open()) return b.result();
  start([&b](const error_code& ec, auto&&... rest) {
    size_t n = 0;
    if constexpr (sizeof...(rest) == 1 && (std::is_convertible_v<decltype(rest), size_t> && ...))
      ((n = static_cast<size_t>(rest)), ...);
    b.complete(ec, n);
  });
  return b.wait();
}

// Keep-alive probes of a connection.
struct KeepAlive {
  Duration idle{};      // silence before the first probe (whole seconds)
  Duration interval{};  // between probes; zero: the same as idle
  int count = 0;        // unanswered probes before the connection is dropped; zero: the system's
};

struct Tuning {
  std::optional<KeepAlive> keepAlive;  // none: no probes
  bool noDelay = false;                // send small writes at once (TCP_NODELAY)
};

// Sets the options on a connected or connecting socket; a failing option is left
// at the system's value.
void tune(sock::Native fd, const Tuning& t);

struct DialOptions {
  std::string localIP;  // bind each attempt to this address (any port); empty: none
  Tuning tuning;
};

struct Dialed {
  enum class Step { None, Lookup, Open, Bind, Connect };
  Result result;
  Step step = Step::None;  // what failed
  tcp::endpoint endpoint;  // the last address tried
  bool ok() const { return result.ok(); }
};

// The addresses of host: an IP literal (brackets dropped, an IPv6 zone after '%')
// as it is, a name through the system's resolver.
Dialed resolve(boost::asio::io_context& ioc, const Context& ctx, const std::string& host, unsigned short port,
               Clock::time_point deadline, std::vector<tcp::endpoint>& out);

// Connects sock to the first of eps that takes it; a time-out or a cancellation ends
// the attempts, a refusal moves on to the next address.
Dialed connect(boost::asio::io_context& ioc, const Context& ctx, tcp::socket& sock, std::span<const tcp::endpoint> eps,
               Clock::time_point deadline, const DialOptions& opt);

// resolve() then connect(), both before the deadline.
Dialed dial(boost::asio::io_context& ioc, const Context& ctx, tcp::socket& sock, const std::string& host,
            unsigned short port, Clock::time_point deadline, const DialOptions& opt);

// Whether a kept connection can carry another request: its peer has neither closed
// it nor sent anything unasked.
bool idleUsable(sock::Native fd);

// For a thread that serves a socket another thread's io_context owns: waits until
// the descriptor can be read (or written) or the deadline passes (none: no limit).
// False on the deadline.
bool waitReady(sock::Native fd, bool forWrite, std::optional<Clock::time_point> deadline);

// The text a person reads for a failed network step: the common failures (refused,
// timed out, no route, reset) in the pages' language, any other as the system
// words it, its first letter lower-cased.
std::string netErrorText(const error_code& ec);

// Where a network step failed: making the connection, or talking over one made.
enum class NetStep { Connect, Talk };

// The whole text a person reads when a step with `who` failed in one of the
// common ways (refused, timed out, no route, reset), in the pages' language and
// with no system words around it. `who` names the other end as a sentence does:
// "máy 10.0.0.2:40404", "Resolume ở 10.0.0.3:8080", "máy kia". A refused
// connection reads "máy 10.0.0.2:40404 từ chối kết nối". Nothing for any other
// failure, which the caller words with the system's text.
std::optional<std::string> commonNetFailure(NetStep step, std::string_view who, const error_code& ec,
                                            bool timedOut);

}  // namespace cuebolt::aio
