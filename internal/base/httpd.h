#pragma once
// A small HTTP/1.1 server whose cost stays bounded whatever clients do.
//
// WAITING. One I/O thread (the one that calls serve()) accepts and waits for the
// request headers of every connection at once, so a connection that is idle or
// trickles its header costs one descriptor and a few bytes, no thread. Header reads
// are bounded in time and size, idle keep-alive connections are closed after a
// while. The first bytes of a request body (up to kPrebuffer) are also gathered
// there, so a handler reading a small body never waits on a slow client.
//
// SERVING. A request whose header is complete runs on a thread from a capped set
// (made on demand, reused, ended after a while unused). When none can be had the
// request is refused with 503, and so is a request of a client that already holds
// maxHandlersPerClient of them: one machine cannot take every thread. Handlers read
// bodies and write replies as blocking code. A body fails when it brings no byte
// for bodyIdleTimeout, or when, after bodyRateGrace, it has arrived slower on
// average than bodyMinRate; a reply fails when the client takes none of its bytes
// for writeIdleTimeout. Replies have no overall time limit (transfers and event
// streams may run for hours) as long as the client keeps reading. The failures
// carry ErrClientGone.
//
// LIMITS. At most maxConns connections are open (and never more than half the
// process's descriptor limit): a newcomer over the cap closes the connection that
// has waited longest for a request, or is refused with 503 when all are being
// served. Running out of descriptors on accept backs off and goes on.
//
// Shutdown stops accepting, closes waiting connections, waits a grace period for
// running requests and then cuts the rest.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/hangup.h"
#include "base/http.h"

struct sockaddr_storage;

namespace cuebolt::http {

struct ServerOptions {
  Duration headerTimeout = 10s;
  Duration idleTimeout = 90s;
  // A request body that brings no byte for this long ends: the handler's read fails.
  Duration bodyIdleTimeout = 60s;
  // A request body must average at least bodyMinRate bytes a second, counted from
  // the end of its header with bodyRateGrace of credit: a body trickled a byte at a
  // time holds a thread for about the grace, not for ever. (A phone on poor Wi-Fi
  // still sends tens of KiB a second.)
  size_t bodyMinRate = 4096;
  Duration bodyRateGrace = 20s;
  // A reply whose client takes no byte for this long ends: the handler's write
  // fails and the connection is dropped.
  Duration writeIdleTimeout = 20s;
  size_t maxHeaderBytes = 65536;
  // Open connections at most (also kept under half the descriptor limit).
  size_t maxConns = 512;
  // Threads running handlers at most, and at most for one client (counted by
  // clientKey; 0 = no cap of its own). Loopback callers are this machine's own
  // programs and are not capped unless capLoopback.
  size_t maxHandlers = 128;
  size_t maxHandlersPerClient = 32;
  bool capLoopback = false;
  // Where the server's own complaints go (failed accepts, malformed requests).
  std::function<void(const std::string&)> errorLog;
};

// A listening TCP socket (close-on-exec).
class Listener {
 public:
  // Listens on address ("0.0.0.0", "127.0.0.1", "::") and port (0 = chosen by the
  // system). Throws Error carrying the system's reason.
  static Listener listen(const std::string& address, int port);
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int port() const { return port_; }
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The error serve() ends with after shutdown() was called.
inline constexpr ErrorId ErrServerClosed{"http: Server closed"};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown; then throws Error(ErrServerClosed). Other failures
  // throw their own Error.
  void serve(Listener listener);
  // Stops accepting, closes idle connections and waits up to grace for running
  // requests before cutting them.
  void shutdown(Duration grace);

 private:
  struct Conn;
  struct IO;
  class Pool;
  using ConnPtr = std::shared_ptr<Conn>;

  // On the I/O thread.
  void acceptSome();
  void admit(int fd, const sockaddr_storage& peer);
  void arm(const ConnPtr& c, Duration d, std::string_view reply = {});
  void disarm(const ConnPtr& c);
  void waitIdle(const ConnPtr& c);
  void linger(const ConnPtr& c);
  void discard(const ConnPtr& c);
  void readHeader(const ConnPtr& c);
  void prebuffer(const ConnPtr& c);
  void dispatch(const ConnPtr& c);
  void unwait(const ConnPtr& c);
  void refuse(const ConnPtr& c, int status, std::string_view text);
  bool evictOldest();
  void stopIO();
  void logLimited(const std::string& what);
  // On a serving thread.
  void serveRequest(const ConnPtr& c);
  void endServing(const ConnPtr& c, bool keep, bool lingering);
  // Anywhere the connection is owned.
  void closeConn(const ConnPtr& c);
  // Ends c's count as serving (its client's share included); under mu_.
  void stopServingLocked(const ConnPtr& c);

  Handler handler_;
  ServerOptions opts_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<IO> io_;
  std::unique_ptr<Pool> pool_;
  // guards conns_, Conn::fd and Conn::serving, busyByClient_, serveRunning_
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<ConnPtr> conns_;
  std::map<std::string, size_t> busyByClient_;  // serving threads per capped client
  bool serveRunning_ = false;
  CancelScope scope_{Context::background()};
  HangupWatch hangups_;
};

}  // namespace cuebolt::http
