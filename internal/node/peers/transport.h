#pragma once
// An HTTP/1.1 client connection pool for calls to other nodes, bound to one own
// local address (or to none).
//
// Connections are set up within 3 s, send TCP keep-alive probes every 15 s, and
// every outgoing connection is bound to the pool's local IP when it has one (a
// peer on a 169.254/16 link is only reachable through the interface of that link).
// At most 4 idle connections per peer address are kept, each for at most 30 s. The
// status line and headers of a reply must arrive within 30 s of the request; the
// caller's Context bounds the whole exchange and aborts it when cancelled. No proxy
// is ever used.
//
// Hosts are IP literals: "1.2.3.4", "[fe80::1%253]" (a zone by index or by
// interface name, written "%25" in the URL). A pool is safe for concurrent use.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/locks.h"
#include "base/sockets.h"

namespace boost::asio {
class io_context;
}

namespace cuebolt::node {

class Transport {
 public:
  struct Options {
    Duration connectTimeout = 3s;
    Duration keepAlive = 15s;
    size_t maxIdlePerHost = 4;
    Duration idleTimeout = 30s;
    Duration headerTimeout = 30s;
  };

  struct Reply {
    int status = 0;
    std::string body;
    bool cut = false;  // the body went past the limit and was not read further
  };

  explicit Transport(std::string localIP) : Transport(std::move(localIP), Options{}) {}
  Transport(std::string localIP, Options opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::string& localIP() const { return local_; }

  // One request to base ("http://host:port") + path. body, when given, is sent as
  // is with the given headers. Throws Error on connect, send or read failures
  // (flagged as a time-out when a deadline ran out) and ErrCanceled when ctx was
  // cancelled.
  Reply roundTrip(const Context& ctx, std::string_view method, const std::string& base, const std::string& path,
                  const std::optional<std::string>& body, const http::Headers& headers, size_t bodyLimit);

  // Closes idle connections older than the idle time-out.
  void closeIdle() CUEBOLT_EXCLUDES(mu_);
  // Idle connections kept right now (all peers).
  size_t idleCount() const CUEBOLT_EXCLUDES(mu_);

 private:
  struct Idle {
    sock::Native fd = sock::kNone;
    bool v6 = false;
    Clock::time_point since{};
  };
  // The event loops of the calls, one per call at a time: made once and kept for
  // the calls after (a loop holds descriptors, and on Windows a completion port and
  // a timer thread), by the pool rather than by each calling thread. A loop kept in
  // a thread_local would end as its thread exits, and with MinGW's thread library
  // that is inside the library's process-wide lock: the loop's end joins its timer
  // thread, whose own exit waits for that lock, and every thread of the process
  // that starts, ends or is joined after it hangs.
  class LoopLease;
  std::unique_ptr<boost::asio::io_context> takeLoop() CUEBOLT_EXCLUDES(mu_);
  void giveLoop(std::unique_ptr<boost::asio::io_context> loop) CUEBOLT_EXCLUDES(mu_);
  std::optional<Idle> checkout(const std::string& hostKey);
  void checkin(const std::string& hostKey, Idle c);
  void sweepLocked(Clock::time_point now) CUEBOLT_REQUIRES(mu_);

  const std::string local_;
  const Options opts_;
  mutable Mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_ CUEBOLT_GUARDED_BY(mu_);  // newest last
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_ CUEBOLT_GUARDED_BY(mu_);  // free ones
};

}  // namespace cuebolt::node
