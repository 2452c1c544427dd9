#pragma once
// A small HTTP/1.1 server whose cost stays bounded whatever clients do.
//
// WAITING. A few I/O threads (ioThreads: one per core the process may run on)
// wait for the request headers of every connection at once, so a connection that
// is idle or trickles its header costs one descriptor and a few bytes, no thread.
// The thread that calls serve() accepts, and deals the connections out in turn:
// each stays on its I/O thread until it closes, so the cheapest requests are
// answered on every core, and one busy I/O thread holds up only its own share of
// the clients. Header reads are bounded in time and size,
// idle keep-alive connections are closed after a while. The first bytes of a
// request body (up to kPrebuffer) are also gathered there, so a handler reading a
// small body never waits on a slow client.
//
// SERVING. A request whose header is complete runs on a thread from a capped set
// (made on demand, reused, ended after a while unused). When every thread is taken
// the request waits for the first to come free: each connection has one request
// at a time, so the connection cap bounds the wait list, and no request below that
// cap is refused for want of a thread. A request of a client that already holds
// maxHandlersPerClient threads is refused with 503: one machine cannot take every
// thread. Handlers read bodies and write replies as blocking code. A body fails
// when it brings no byte for bodyIdleTimeout, or when, after bodyRateGrace, it has
// arrived slower on average than bodyMinRate; a reply fails when the client takes
// none of its bytes for writeIdleTimeout. Replies have no overall time limit
// (transfers and event streams may run for hours) as long as the client keeps
// reading. The failures carry ErrClientGone.
//
// LIMITS. At most maxConns connections are open (and never more than half the
// process's descriptor limit), counted over every I/O thread: a newcomer over the
// cap closes the connection that has waited longest for a request on any of them
// (one of a caller the server keeps room for only when no other waits), or is
// refused with 503 when all are being served. Running out of descriptors on accept
// backs off and goes on.
//
// ROOM KEPT. Counting callers by address does not hold a machine that takes many
// addresses of its network: 38 addresses at 32 threads each take every thread, and
// every connection waiting for one. So a caller's standing decides the share of
// handler threads it may hold. Loopback callers (this machine's operator and
// programs) are never capped. The others are sorted by `standing` from the
// connection's address and the request's cookies: a known peer (by address), a
// signed-in session (by cookie), or an outsider. Each standing with a cap holds at
// most that many threads at once, all its addresses together; a request over it is
// refused with 503 at once, so it neither waits for a thread nor holds a
// connection. With the caps summing to less than maxHandlers, outsiders cannot
// take the room of peers, sessions or this machine, and none of those the room of
// another; connections not being served are evicted as above, so a newcomer always
// finds one.
//
// STREAMS. A handler may hand its connection over as a long-lived stream
// (ResponseWriter::stream: server-sent events) and return: the I/O thread then
// writes what is sent on it, and watches for its client leaving. Streams have caps
// of their own, apart from connections and handlers: at most maxStreams in all, and
// at most maxStreamsPerClient for one client, where a newcomer over that share ends
// the client's oldest stream (a phone that reconnects wins over the stream it left
// behind). A stream whose client falls behind by more than streamMaxQueued bytes, or
// takes no byte for streamWriteTimeout, is ended.
//
// AT ONCE. Requests with no body that answerAtOnce picks (by method and path) are
// answered on their connection's I/O thread itself: no hand-over between threads, and an answer
// even when every handler thread is taken. For handlers that never wait and answer
// briefly, such as a liveness check. A client that does not take such a reply at
// once is dropped.
//
// HEAD. A HEAD request gets the headers its GET would get and no body; one whose
// handler would hand the connection over as a stream gets the stream's headers and
// keeps its connection.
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
#include <vector>

#include "base/hangup.h"
#include "base/http.h"
#include "base/locks.h"
#include "base/sockets.h"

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
  // Streams at most (also kept under a quarter of the descriptor limit), and at most
  // for one client (counted as for handlers; 0 = no cap of its own).
  size_t maxStreams = 1024;
  size_t maxStreamsPerClient = 16;
  // A stream ends when more bytes than this wait for its client, or when the client
  // takes none for the time-out.
  size_t streamMaxQueued = 1 << 20;
  Duration streamWriteTimeout = 20s;
  // Who a non-loopback caller is, for the threads kept apart (ROOM KEPT): from the
  // remote address ("1.2.3.4:5", "[fe80::1]:5") and the request's Cookie headers
  // (empty when it has none, and on accept, before any request). Called on the I/O
  // thread for every request: it must answer at once. Absent: every caller is an
  // outsider.
  enum class Standing { Outsider, Peer, Session };
  std::function<Standing(const std::string& remote, std::string_view cookies)> standing;
  // The threads each standing may hold at once (0 = no cap of its own).
  size_t maxHandlersOutsiders = 0;
  size_t maxHandlersPeers = 0;
  size_t maxHandlersSessions = 0;
  // Whether a request (its method and decoded path) with no body is answered on the
  // I/O thread: its handler must never wait, and its reply must be short.
  std::function<bool(std::string_view method, const std::string& path)> answerAtOnce;
  // I/O threads (WAITING); 0: one per core the process may run on, at most 8.
  size_t ioThreads = 0;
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
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = sock::kNone; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int port() const { return port_; }
  sock::Native fd() const { return fd_; }
  sock::Native release() {
    sock::Native f = fd_;
    fd_ = sock::kNone;
    return f;
  }

 private:
  sock::Native fd_ = sock::kNone;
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
  struct Accepting;
  class Pool;
  class StreamConn;
  using ConnPtr = std::shared_ptr<Conn>;
  using StreamPtr = std::shared_ptr<StreamConn>;

  // On the accepting thread.
  void acceptSome();
  void admit(sock::Native fd, const boost::asio::ip::tcp::endpoint& peer);
  // Runs a context until it is stopped.
  void runIO(boost::asio::io_context& ioc);
  void arm(const ConnPtr& c, Duration d, std::string_view reply = {});
  void disarm(const ConnPtr& c);
  void waitIdle(const ConnPtr& c);
  void linger(const ConnPtr& c);
  void discard(const ConnPtr& c);
  void readHeader(const ConnPtr& c);
  void prebuffer(const ConnPtr& c);
  void dispatch(const ConnPtr& c);
  // Puts c among the connections waiting for a request, or takes it out; false
  // when another I/O thread has taken it out to close it (evicted).
  bool wait(const ConnPtr& c) CUEBOLT_EXCLUDES(waitMu_);
  bool unwait(const ConnPtr& c) CUEBOLT_EXCLUDES(waitMu_);
  void refuse(const ConnPtr& c, int status, std::string_view text);
  bool evictOldest();
  void evict(const ConnPtr& c);
  // ROOM KEPT: takes a thread's place for c's request in its client's share and its
  // standing's, or says why not (a log line); on success c is serving.
  std::string takeRoom(const ConnPtr& c);
  ServerOptions::Standing standingOf(const Conn& c);
  void shutdownIO();
  void stopIO(IO& io);
  void logLimited(const std::string& what);
  bool answersAtOnce(const Conn& c) const;
  // On a serving thread (or on the I/O thread, for a request answered at once).
  void serveRequest(const ConnPtr& c, bool atOnce);
  std::shared_ptr<Stream> openStream(const ConnPtr& c, std::string head, bool chunked, StreamOptions o);
  void endServing(const ConnPtr& c, bool keep, bool lingering);
  // Anywhere the connection is owned.
  void closeConn(const ConnPtr& c);
  // Ends c's count as serving (its client's share included); under mu_.
  void stopServingLocked(const ConnPtr& c) CUEBOLT_REQUIRES(mu_);

  Handler handler_;
  ServerOptions opts_;
  std::atomic<bool> closing_{false};
  std::vector<std::unique_ptr<IO>> ios_;  // fixed once made
  std::unique_ptr<Accepting> accepting_;
  size_t maxConns_ = 0, maxStreams_ = 0;  // the caps with the descriptor limit applied
  std::unique_ptr<Pool> pool_;
  // guards waiting_, Conn::waitPos, Conn::waiting and Conn::evicted; never held
  // with mu_
  Mutex waitMu_;
  std::list<ConnPtr> waiting_ CUEBOLT_GUARDED_BY(waitMu_);  // waiting for a request, longest first
  Mutex logMu_;
  std::string lastLog_ CUEBOLT_GUARDED_BY(logMu_);
  Clock::time_point lastLogAt_ CUEBOLT_GUARDED_BY(logMu_){};
  // guards conns_, Conn::fd and Conn::serving, busyByClient_, streams_, serveRunning_
  Mutex mu_;
  std::condition_variable cv_;
  std::list<ConnPtr> conns_ CUEBOLT_GUARDED_BY(mu_);
  std::map<std::string, size_t> busyByClient_ CUEBOLT_GUARDED_BY(mu_);  // serving threads per capped client
  size_t busyByStanding_[3] CUEBOLT_GUARDED_BY(mu_) = {};               // serving threads per standing
  std::list<StreamPtr> streams_ CUEBOLT_GUARDED_BY(mu_);                // every stream not ended, oldest first
  size_t countedStreams_ CUEBOLT_GUARDED_BY(mu_) = 0;                   // those of them under the stream caps
  size_t evicting_ CUEBOLT_GUARDED_BY(mu_) = 0;  // connections evicted, closing on their I/O thread
  bool serveRunning_ CUEBOLT_GUARDED_BY(mu_) = false;
  CancelScope scope_{Context::background()};
  HangupWatch hangups_;
};

}  // namespace cuebolt::http
