#include "base/httpd.h"
#include "base/locks.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <deque>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/acceptwait.h"
#include "base/aio.h"
#include "base/cores.h"
#include "base/files.h"
#include "base/sockets.h"
#include "base/rawbody.h"
#include "base/text.h"

namespace cuebolt::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// "1.2.3.4:80" or "[::1]:80", with no zone: the text clientKey() and the logs read.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(ep.port());
  return "[" + net::ip::address_v6(a.to_v6().to_bytes()).to_string() + "]:" + std::to_string(ep.port());
}

// When a write that is waiting for the client gives up: after `idle` without
// progress, and never past the handler's own deadline.
Clock::time_point writeLimit(Duration idle, std::optional<Clock::time_point> deadline) {
  auto at = Clock::now() + idle;
  return deadline ? std::min(at, *deadline) : at;
}

// Writes the pieces one after the other, in as few system calls as the socket allows.
void sendAllv(sock::Native fd, std::initializer_list<std::string_view> pieces, Duration idle,
              std::optional<Clock::time_point> deadline) {
  std::string_view parts[4];
  size_t n = 0;
  for (auto p : pieces)
    if (!p.empty() && n < std::size(parts)) parts[n++] = p;
  size_t first = 0;
  while (first < n) {
    std::error_code ec;
    int64_t w = sock::sendv(fd, std::span(parts + first, n - first), false, ec);
    if (w < 0) {
      if (sock::interrupted(ec)) continue;
      if (sock::wouldBlock(ec)) {
        if (!aio::waitReady(fd, true, writeLimit(idle, deadline)))
          throw Error(ErrClientGone, "write: i/o timeout").asTimeout();
        continue;
      }
      throw Error(ErrClientGone, "write: " + ec.message());
    }
    auto left = static_cast<size_t>(w);
    while (first < n && left >= parts[first].size()) left -= parts[first++].size();
    if (first < n) parts[first].remove_prefix(left);
  }
}

// Writes all bytes on a socket that may be in non-blocking mode.
void sendAll(sock::Native fd, const char* p, size_t n, Duration idle) {
  sendAllv(fd, {std::string_view(p, n)}, idle, std::nullopt);
}

// How much of an unread request body is taken in after the reply to keep the
// connection.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps taking in what its client still sends: as long
// as bytes keep coming (never silent for kLingerQuiet) and up to kLingerTime in all.
// A client that writes its whole body before it reads may still be sending long
// after the reply went out, slower still on a busy machine; a close with its bytes
// unread resets the connection, and on Windows the reset throws away the reply the
// client has not read yet.
constexpr auto kLingerQuiet = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(30);

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// What hands a connection over as a stream: the header bytes, whether the body is
// chunked, the stream's options.
using StreamOpener = std::function<std::shared_ptr<Stream>(std::string, bool, StreamOptions)>;

// The stream a HEAD request gets: over before it began.
class EndedStream : public Stream {
 public:
  bool send(const std::vector<Bytes>&) override { return false; }
  void close() override {}
  bool ended() const override { return true; }
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(sock::Native fd, bool head, bool http10, Duration idle, StreamOpener opener = {})
      : fd_(fd), head_(head), http10_(http10), idle_(idle), opener_(std::move(opener)) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (statusSet_) return;
    statusSet_ = true;
    status_ = status;
  }
  bool headerSent() const override { return statusSet_; }
  int status() const override { return status_; }

  void write(std::string_view data) override {
    if (!statusSet_) writeHeader(200);
    if (!bodyAllowed(status_)) return;
    written_ += data.size();
    if (head_) return;
    buf_.append(data);
    if (buf_.size() >= 64 * 1024) push(false);
  }

  void flush() override {
    if (!statusSet_) writeHeader(200);
    push(false);
  }

  void sendFile(int fd, int64_t offset, int64_t len) override {
    if (stream_) throw Error("sendFile on a reply handed over as a stream");
    if (!statusSet_) writeHeader(200);
    if (head_ || !bodyAllowed(status_)) {
      written_ += static_cast<uint64_t>(len);
      return;
    }
    push(false);
    if (chunked_) {
      // No length known: copy through user space as chunks.
      std::string chunk(256 * 1024, '\0');
      while (len > 0) {
        int64_t n = readAt(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(len, chunk.size())), offset);
        if (n <= 0) throw Error("read file failed");
        write(std::string_view(chunk.data(), static_cast<size_t>(n)));
        offset += n;
        len -= n;
      }
      return;
    }
    written_ += static_cast<uint64_t>(len);
    int64_t off = offset;
    while (len > 0) {
      std::error_code ec;
      int64_t n = sock::sendFile(fd_, fd, &off, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)), ec);
      if (n < 0) {
        if (sock::interrupted(ec)) continue;
        if (sock::wouldBlock(ec)) {
          if (!aio::waitReady(fd_, true, writeLimit(idle_, deadline_)))
            throw Error(ErrClientGone, "write: i/o timeout").asTimeout();
          continue;
        }
        if (sock::peerGone(ec)) throw Error(ErrClientGone, "sendfile: " + ec.message());
        // A file the kernel cannot copy from (no page cache behind it, as with many
        // files of /proc) is still read the ordinary way.
        if (ec == sock::unsupported()) return copyOut(fd, off, len);
        throw Error("sendfile: " + ec.message());
      }
      if (n == 0) throw Error("sendfile: file ended early");
      len -= n;
    }
  }

  // Bytes the kernel was not given already, through user space: headers out first.
  void copyOut(int fd, int64_t offset, int64_t len) {
    std::string chunk(static_cast<size_t>(std::min<int64_t>(len, 256 * 1024)), '\0');
    while (len > 0) {
      int64_t n = readAt(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(len, chunk.size())), offset);
      if (n <= 0) throw Error("read file failed");
      sendAllv(fd_, {std::string_view(chunk.data(), static_cast<size_t>(n))}, idle_, deadline_);
      offset += n;
      len -= n;
    }
  }

  sock::Native rawBody() {
    if (stream_ || head_) return sock::kNone;
    if (!statusSet_) writeHeader(200);
    if (!bodyAllowed(status_) || !headers_.has("Content-Length")) return sock::kNone;
    push(false);
    return chunked_ ? sock::kNone : fd_;
  }

  // Completes the reply after the handler returned.
  void finish() {
    if (!statusSet_) writeHeader(200);
    if (!onWire_) {
      if (bodyAllowed(status_) && !unsized_ && !headers_.has("Content-Length") && !headers_.has("Transfer-Encoding"))
        headers_.set("Content-Length", std::to_string(head_ ? written_ : buf_.size()));
      push(true);
      return;
    }
    push(true);
  }

  bool closeAfter() const { return closeAfter_; }
  void setWriteDeadline(Clock::time_point at) override { deadline_ = at; }

  std::shared_ptr<Stream> stream(StreamOptions o) override {
    int status = statusSet_ ? status_ : 200;
    if (onWire_ || stream_ || !bodyAllowed(status)) return nullptr;
    if (head_) {
      // HEAD: the headers a GET would get and no body. Nothing is handed over; the
      // handler gets a stream that has ended already, and its end is told at once.
      headers_.del("Content-Length");
      headers_.set(http10_ ? "Connection" : "Transfer-Encoding", http10_ ? "close" : "chunked");
      unsized_ = true;
      statusSet_ = true;
      status_ = status;
      if (o.onEnd) o.onEnd();
      return std::make_shared<EndedStream>();
    }
    if (!opener_) return nullptr;
    // The body runs until the stream ends: chunks on HTTP/1.1, the connection's end
    // on 1.0. Worked on copies: a refused hand-over leaves the reply as it was.
    Headers h = headers_;
    h.del("Content-Length");
    bool chunked = !http10_;
    if (chunked)
      h.set("Transfer-Encoding", "chunked");
    else
      h.set("Connection", "close");
    stream_ = opener_(headerText(status, h), chunked, std::move(o));
    statusSet_ = true;
    status_ = status;
    onWire_ = true;
    closeAfter_ = true;
    if (!buf_.empty()) stream_->send(std::exchange(buf_, {}));
    return stream_;
  }
  // The stream the reply was handed over to, if it was.
  const std::shared_ptr<Stream>& handedOver() const { return stream_; }

 private:
  static std::string headerText(int status, const Headers& headers) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
    h += statusText(status);
    h += "\r\n";
    for (auto& [k, v] : headers.all()) {
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    h += "\r\n";
    return h;
  }

  // The status line and headers, once; the reply is on the wire from here on.
  std::string takeHeaders(bool final) {
    if (bodyAllowed(status_) && !unsized_ && !headers_.has("Content-Length")) {
      if (final && !head_) {
        headers_.set("Content-Length", std::to_string(buf_.size()));
      } else if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else {
        // HEAD names the framing its GET would have, and sends no chunk.
        chunked_ = !head_;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    if (closeAfter_) headers_.set("Connection", "close");
    if (iequalsASCII(headers_.get("Connection"), "close")) closeAfter_ = true;
    onWire_ = true;
    return headerText(status_, headers_);
  }

  void push(bool final) {
    if (stream_) {
      // Handed over: later bytes belong on the stream.
      if (!buf_.empty()) stream_->send(std::exchange(buf_, {}));
      return;
    }
    // Headers, chunk frame and body leave in one write: a short reply is one
    // system call and one packet.
    std::string head = onWire_ ? std::string() : takeHeaders(final);
    if (head_ || !bodyAllowed(status_)) buf_.clear();
    std::string frame;
    std::string_view tail;
    if (chunked_ && !buf_.empty()) {
      frame = fmt::format("{:x}\r\n", buf_.size());
      tail = final ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (chunked_ && final) {
      tail = "0\r\n\r\n";
    }
    sendAllv(fd_, {head, frame, buf_, tail}, idle_, deadline_);
    buf_.clear();
  }

  sock::Native fd_;
  bool head_;
  bool http10_;
  Duration idle_;
  Headers headers_;
  int status_ = 200;
  bool statusSet_ = false;
  bool onWire_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool unsized_ = false;  // the headers of a stream, for HEAD: no length to name
  uint64_t written_ = 0;
  std::string buf_;
  std::optional<Clock::time_point> deadline_;
  StreamOpener opener_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace

sock::Native rawBody(ResponseWriter& w) {
  if (auto* conn = dynamic_cast<ConnWriter*>(&w)) return conn->rawBody();
  if (auto* wrap = dynamic_cast<Wrapping*>(&w))
    if (auto* inner = wrap->passThrough()) return rawBody(*inner);
  return sock::kNone;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ != sock::kNone) sock::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = sock::kNone;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ != sock::kNone) sock::close(fd_);
}

Listener Listener::listen(const std::string& address, int port) {
  Listener l;
  l.fd_ = sock::listenTcp(address, port);
  l.port_ = sock::localPort(l.fd_);
  return l;
}

namespace {

// Body bytes gathered on the I/O thread before a request is handed to a thread.
constexpr size_t kPrebuffer = 64 * 1024;
// Back-off of accept when the process is out of descriptors or memory.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
// How long a handler thread stays around unused.
constexpr auto kThreadIdle = std::chrono::seconds(5);
// The same complaint is logged at most this often.
constexpr auto kLogEvery = std::chrono::seconds(5);

// A vanished peer (a phone gone from the Wi-Fi) is found by the system within
// about two minutes of silence even when nothing is being sent.
const aio::Tuning kServedTuning{aio::KeepAlive{60s, 10s, 6}, true};

// A reply sent at once and only if the socket takes it now: for refusals made on
// the I/O thread, which never waits on one client.
void sendNow(sock::Native fd, std::string_view bytes) {
  std::error_code ignored;
  sock::sendv(fd, std::span(&bytes, 1), true, ignored);
}

std::string plainReply(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, statusText(status), text.size(), text);
}

// The blocking side of a connection for a serving thread: reads that wait for the
// socket at most `idle` (and never past `until`, when set).
struct SyncSocket {
  sock::Native fd;
  Duration idle;
  std::optional<Clock::time_point> until;

  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    ec = {};
    net::mutable_buffer b;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    for (;;) {
      std::error_code err;
      int64_t n = sock::recv(fd, static_cast<char*>(b.data()), b.size(), false, err);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (sock::interrupted(err)) continue;
      if (!sock::wouldBlock(err)) {
        ec = beast::error_code(err.value(), beast::system_category());
        return 0;
      }
      auto deadline = Clock::now() + idle;
      if (until) deadline = std::min(deadline, *until);
      if (!aio::waitReady(fd, false, deadline)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

}  // namespace

// The threads that run handlers: made when a request finds none free, up to a cap,
// reused, and ended after a while without work.
class Server::Pool {
 public:
  explicit Pool(size_t max) : max_(std::max<size_t>(1, max)) {}
  ~Pool() { stop(); }

  // Runs fn on a free thread, on a new one while under the cap, or else on the first
  // thread to come free: a request waits for a thread rather than being refused
  // (each connection has one request at a time, so the wait is bounded by the
  // connections). False only when no thread can be had at all.
  bool run(std::function<void()> fn) {
    UniqueLock lk(mu_);
    joinExitedLocked();
    if (stopping_) return false;
    tasks_.push_back(std::move(fn));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return true;
    }
    if (threads_.size() >= max_) return true;
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { loop(self); });
    } catch (const std::system_error&) {
      threads_.erase(self);
      if (!threads_.empty()) return true;  // one of them takes it when free
      tasks_.pop_back();
      return false;
    }
    return true;
  }

  void stop() {
    std::list<std::thread> all;
    {
      MutexLock g(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(threads_);
      all.splice(all.end(), exited_);
    }
    for (auto& t : all)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }

 private:
  void loop(std::list<std::thread>::iterator self) {
    UniqueLock lk(mu_);
    for (;;) {
      ++idle_;
      bool woke =
          cv_.wait_for(lk.native(), kThreadIdle, [&]() CUEBOLT_REQUIRES(mu_) { return !tasks_.empty() || stopping_; });
      --idle_;
      if (tasks_.empty()) {
        if (!woke || stopping_) break;
        continue;
      }
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      fn();  // the task catches what it throws
      fn = nullptr;
      lk.lock();
    }
    // Leave the thread object to be joined by the next caller, unless stop() took it.
    if (!stopping_) exited_.splice(exited_.end(), threads_, self);
  }

  void joinExitedLocked() CUEBOLT_REQUIRES(mu_) {
    for (auto& t : exited_)
      if (t.joinable()) t.join();  // the thread has finished its loop: this is quick
    exited_.clear();
  }

  const size_t max_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ CUEBOLT_GUARDED_BY(mu_);
  std::list<std::thread> threads_ CUEBOLT_GUARDED_BY(mu_);
  std::list<std::thread> exited_ CUEBOLT_GUARDED_BY(mu_);
  size_t idle_ CUEBOLT_GUARDED_BY(mu_) = 0;
  bool stopping_ CUEBOLT_GUARDED_BY(mu_) = false;
};

// One I/O thread: the context it runs, which every connection dealt to it uses.
struct Server::IO {
  net::io_context ioc{1};  // run by one thread
  // Made with the context, so that the descriptors its waiting takes are taken now,
  // not by the first connection dealt to it (when the process may have run out).
  net::steady_timer ready{ioc};
};

// Accepting, on a thread of its own (the one that called serve()): a request that
// holds up an I/O thread holds up no newcomer.
struct Server::Accepting {
  net::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<AcceptWait> acceptWait;  // for a connection to arrive
  net::steady_timer backoff{ioc};
  Duration delay{0};
  size_t next = 0;     // the I/O thread the next connection goes to
  size_t running = 0;  // I/O threads running: connections go to these
};

struct Server::Conn {
  explicit Conn(IO& on) : io(on), sock(on.ioc), timer(on.ioc), tick(on.ioc) {}
  IO& io;  // its I/O thread, for as long as it is open
  // Its I/O thread uses these while the connection waits for a request, its serving
  // thread while a request runs; the hand-over goes through a queue.
  tcp::socket sock;
  net::steady_timer timer;  // the deadline of the current wait
  net::steady_timer tick;   // a stream's keep-alive
  uint64_t armed = 0;       // which wait the timer belongs to
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::string remote, local;
  std::string client;                    // clientKey of remote; empty when the client is not capped
  bool capped = false;                   // not loopback (or loopback counted all the same)
  bool kept = false;                     // of a caller kept room for, by its address alone
  // Its registration with the hang-up watch, once it has one; set by its serving
  // thread, let go of by whoever closes it (a stream may while that thread ends).
  std::atomic<uint64_t> hangup{0};
  Clock::time_point bodyStart{};         // when the current request's header was complete
  Clock::time_point lingerEnd{};         // when a lingering close stops reading, whatever comes
  // guarded by Server::waitMu_
  std::list<ConnPtr>::iterator waitPos;  // in Server::waiting_ while `waiting`
  bool waiting = false;
  bool evicted = false;  // taken out of waiting_ by another thread, to be closed
  std::atomic<bool> closed{false};
  // guarded by Server::mu_
  sock::Native fd = sock::kNone;
  bool serving = false;
  bool evicting = false;  // counted in Server::evicting_
  std::optional<ServerOptions::Standing> counted;  // the standing its request is counted under
  std::list<ConnPtr>::iterator pos;  // in Server::conns_
};

// ---- Streams ----------------------------------------------------------------
//
// A stream is a connection whose handler handed its reply over and returned. Its
// bytes wait in a queue of shared byte strings (one hub message serves every page)
// and are written by the I/O thread without waiting: when the socket is full, the
// I/O thread waits for it to take more, and gives up on the client after the
// write time-out. Any thread may send or close; everything that touches the socket
// happens on the I/O thread. A stream ends on the I/O thread (finish), or on the
// stopping I/O thread for the streams left at shutdown.
class Server::StreamConn : public Stream, public std::enable_shared_from_this<StreamConn> {
 public:
  StreamConn(Server& srv, ConnPtr c, bool chunked, StreamOptions o, std::string head)
      : client(c->client), srv_(srv), ioc_(c->io.ioc), maxQueued_(srv.opts_.streamMaxQueued), chunked_(chunked),
        opts_(std::move(o)), c_(std::move(c)) {
    ping_.push_back(std::make_shared<const std::string>(opts_.keepAliveBytes));
    queued_ = head.size();
    out_.push_back(std::make_shared<const std::string>(std::move(head)));
  }

  bool send(const std::vector<Bytes>& parts) override {
    size_t n = 0;
    for (auto& p : parts) n += p ? p->size() : 0;
    if (n == 0) return !ended();
    auto head = frame(n);
    MutexLock g(mu_);
    if (ended_ || over_ || closing_) return false;
    if (queued_ + n > maxQueued_) {
      // Too far behind: the client is not keeping up, or not there at all.
      endSoonLocked();
      return false;
    }
    for (auto& p : head) out_.push_back(p);
    for (auto& p : parts)
      if (p && !p->empty()) out_.push_back(p);
    if (chunked_) out_.push_back(crlf());
    queued_ += n;
    wakeLocked();
    return true;
  }

  void close() override {
    MutexLock g(mu_);
    if (ended_ || over_ || closing_) return;
    closing_ = true;
    if (chunked_) out_.push_back(std::make_shared<const std::string>("0\r\n\r\n"));
    wakeLocked();
  }

  bool ended() const override {
    MutexLock g(mu_);
    return ended_;
  }

  // Ends the stream without writing what is queued (too slow, or pushed out).
  void endSoon() {
    MutexLock g(mu_);
    endSoonLocked();
  }

  // I/O thread: begins writing, watching for the client leaving, and the keep-alive.
  void start() {
    if (!c_) return;
    watchRead();
    if (opts_.keepAlive > Duration::zero() && !opts_.keepAliveBytes.empty()) tick(Clock::now() + opts_.keepAlive);
    pump();
  }

  // I/O thread: ends the stream, gives its connection and counts back, and tells
  // its owner. The connection (the socket and timers) is let go of here: a handle
  // kept elsewhere holds no part of the server.
  void finish() {
    auto self = shared_from_this();  // the server's list may hold the last reference
    {
      MutexLock g(mu_);
      if (ended_) return;
      ended_ = true;
      out_.clear();
      queued_ = 0;
    }
    {
      MutexLock g(srv_.mu_);
      if (counted) --srv_.countedStreams_;
      counted = false;
      srv_.streams_.erase(pos);
    }
    ConnPtr c = std::move(c_);
    c->tick.cancel();
    srv_.closeConn(c);
    auto onEnd = std::move(opts_.onEnd);
    opts_.onEnd = nullptr;
    if (onEnd) onEnd();
  }

  // Whether its connection is of that I/O thread.
  bool on(const net::io_context& ioc) const { return &ioc_ == &ioc; }

  // Guarded by the server's mu_.
  std::list<StreamPtr>::iterator pos;
  bool counted = false;
  const std::string client;

 private:
  static Bytes crlf() {
    static const Bytes kCrlf = std::make_shared<const std::string>("\r\n");
    return kCrlf;
  }
  // The chunk header of n bytes (nothing without chunks).
  std::vector<Bytes> frame(size_t n) const {
    if (!chunked_) return {};
    return {std::make_shared<const std::string>(fmt::format("{:x}\r\n", n))};
  }

  void endSoonLocked() CUEBOLT_REQUIRES(mu_) {
    if (ended_ || over_) return;
    over_ = true;
    net::post(ioc_, [self = shared_from_this()] {
      if (self->c_) self->finish();
    });
  }

  // Has the I/O thread write what is queued, unless it is at it already. Posting
  // under mu_ is safe: the server's I/O contexts outlive every stream not ended.
  void wakeLocked() CUEBOLT_REQUIRES(mu_) {
    if (pumping_) return;
    pumping_ = true;
    net::post(ioc_, [self = shared_from_this()] { self->pump(); });
  }

  // I/O thread: writes until the queue is empty or the socket is full.
  void pump() {
    bool progress = false;
    for (;;) {
      if (!c_) return;
      std::string_view iov[64];
      size_t n = 0;
      bool done = false;
      {
        MutexLock g(mu_);
        if (over_) return;  // its end is on its way
        if (out_.empty()) {
          pumping_ = false;
          done = closing_;
        }
        size_t off = outOff_;
        for (auto it = out_.begin(); it != out_.end() && n < std::size(iov); ++it, off = 0)
          iov[n++] = std::string_view(*(*it)).substr(off);
      }
      if (n == 0) {
        disarm();
        if (done) finish();
        return;
      }
      std::error_code err;
      int64_t w = sock::sendv(c_->sock.native_handle(), std::span(iov, n), true, err);
      if (w < 0) {
        if (sock::interrupted(err)) continue;
        if (!sock::wouldBlock(err)) return finish();
        // Full: wait for the client to take more, but not for ever.
        if (progress || !armed_) arm();
        c_->sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (!self->c_) return;
          if (ec) return self->finish();
          self->pump();
        });
        return;
      }
      progress = true;
      MutexLock g(mu_);
      size_t left = static_cast<size_t>(w);
      while (left > 0 && !out_.empty()) {
        size_t rest = out_.front()->size() - outOff_;
        if (left < rest) {
          outOff_ += left;
          break;
        }
        left -= rest;
        outOff_ = 0;
        out_.pop_front();
      }
      queued_ -= std::min(queued_, static_cast<size_t>(w));
    }
  }

  // I/O thread: the client taking no byte for the write time-out ends the stream.
  void arm() {
    armed_ = true;
    c_->timer.expires_after(srv_.opts_.streamWriteTimeout);
    c_->timer.async_wait([self = shared_from_this(), gen = ++c_->armed](beast::error_code ec) {
      if (ec || !self->c_ || gen != self->c_->armed) return;
      self->finish();
    });
  }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++c_->armed;
    c_->timer.cancel();
  }

  // I/O thread: a stream's client has nothing to send; what it sends is dropped, up
  // to a bound, and its leaving ends the stream at once.
  void watchRead() {
    c_->sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->c_) return;
      if (ec) return self->finish();
      char buf[4096];
      std::error_code err;
      int64_t n = sock::recv(self->c_->sock.native_handle(), buf, sizeof buf, true, err);
      if (n == 0 || (n < 0 && !sock::wouldBlock(err) && !sock::interrupted(err))) return self->finish();
      if (n > 0 && (self->received_ += static_cast<size_t>(n)) > kInputLimit) return self->finish();
      self->watchRead();
    });
  }

  // I/O thread: the keep-alive every period from the start, whatever else went out.
  void tick(Clock::time_point at) {
    c_->tick.expires_at(at);
    c_->tick.async_wait([self = shared_from_this(), at](beast::error_code ec) {
      if (ec || !self->c_) return;
      self->send(self->ping_);
      self->tick(std::max(at + self->opts_.keepAlive, Clock::now()));
    });
  }

  static constexpr size_t kInputLimit = 64 * 1024;

  Server& srv_;
  net::io_context& ioc_;  // its connection's I/O thread
  const size_t maxQueued_;
  const bool chunked_;
  StreamOptions opts_;
  std::vector<Bytes> ping_;
  // I/O thread only; empty once ended.
  ConnPtr c_;
  bool armed_ = false;
  size_t received_ = 0;

  mutable Mutex mu_;
  std::deque<Bytes> out_ CUEBOLT_GUARDED_BY(mu_);
  size_t outOff_ CUEBOLT_GUARDED_BY(mu_) = 0;     // bytes of out_.front() already written
  size_t queued_ CUEBOLT_GUARDED_BY(mu_) = 0;     // bytes in out_ not yet written
  bool pumping_ CUEBOLT_GUARDED_BY(mu_) = true;   // a write pass is due (start makes the first)
  bool closing_ CUEBOLT_GUARDED_BY(mu_) = false;  // end once out_ is written
  bool over_ CUEBOLT_GUARDED_BY(mu_) = false;     // end without writing the rest
  bool ended_ CUEBOLT_GUARDED_BY(mu_) = false;
};

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)), pool_(std::make_unique<Pool>(opts_.maxHandlers)) {
  sock::ignoreBrokenPipe();
  if (!opts_.errorLog) opts_.errorLog = [](const std::string& s) { std::cerr << s << std::endl; };
  const size_t threads = opts_.ioThreads > 0 ? opts_.ioThreads : std::min<size_t>(usableCores(), 8);
  for (size_t i = 0; i < threads; ++i) ios_.push_back(std::make_unique<IO>());
  accepting_ = std::make_unique<Accepting>();
  // Connections never take more than half the descriptors: files, peers and logs
  // need the rest.
  maxConns_ = std::max<size_t>(1, opts_.maxConns);
  maxStreams_ = std::max<size_t>(1, opts_.maxStreams);
  if (size_t limit = sock::descriptorLimit()) {
    maxConns_ = std::clamp<size_t>(limit / 2, 1, maxConns_);
    maxStreams_ = std::clamp<size_t>(limit / 4, 1, maxStreams_);
  }
}

Server::~Server() { shutdown(0s); }

void Server::logLimited(const std::string& what) {
  auto now = Clock::now();
  {
    MutexLock g(logMu_);
    if (what == lastLog_ && now - lastLogAt_ < kLogEvery) return;
    lastLog_ = what;
    lastLogAt_ = now;
  }
  opts_.errorLog(what);
}

void Server::serve(Listener listener) {
  {
    MutexLock g(mu_);
    if (closing_) throw Error(ErrServerClosed, ErrServerClosed.name);
    serveRunning_ = true;
  }
  struct Done {
    Server& s;
    ~Done() {
      MutexLock g(s.mu_);
      s.serveRunning_ = false;
      s.cv_.notify_all();
    }
  } done{*this};

  sock::Native lfd = listener.release();
  sock::setNonBlocking(lfd);
  beast::error_code ec;
  auto& a = *accepting_;
  a.acceptor.emplace(a.ioc);
  a.acceptor->assign(sock::localEndpoint(lfd).protocol(), lfd, ec);
  if (ec) {
    sock::close(lfd);
    throw Error("listen: " + ec.message());
  }
  a.acceptWait.emplace(a.ioc, *a.acceptor);
  // The I/O threads; connections go only to those that could be started.
  std::vector<std::thread> threads;
  struct Join {
    Server& s;
    std::vector<std::thread>& ts;
    ~Join() {
      // Left by a failure: the threads started stop too.
      if (!s.closing_) s.shutdownIO();
      for (auto& t : ts) t.join();
    }
  } join{*this, threads};
  for (auto& io : ios_) {
    try {
      threads.emplace_back([this, &ioc = io->ioc] { runIO(ioc); });
    } catch (const std::system_error& e) {
      opts_.errorLog(std::string("http: I/O thread not started: ") + e.what());
      break;
    }
  }
  if (threads.empty()) throw Error("http: no I/O thread could be started");
  a.running = threads.size();
  net::post(a.ioc, [this] { acceptSome(); });
  runIO(a.ioc);
  // Join (above) waits for the I/O threads: each stops once shutdown reached it.
  throw Error(ErrServerClosed, ErrServerClosed.name);
}

void Server::runIO(net::io_context& ioc) {
  auto work = net::make_work_guard(ioc);
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      // A fault in one connection's step must not end the server.
      opts_.errorLog(std::string("http: internal error: ") + e.what());
    }
  }
}

void Server::acceptSome() {
  auto& a = *accepting_;
  if (closing_) return;
  sock::Native lfd = a.acceptor->native_handle();
  for (int i = 0; i < 64; ++i) {
    tcp::endpoint peer;
    std::error_code e;
    sock::Native fd = sock::acceptOne(lfd, peer, e);
    if (fd != sock::kNone) {
      a.delay = Duration{0};
      try {
        admit(fd, peer);
      } catch (const std::exception& e) {
        // Out of memory, most likely: this connection is dropped, accepting goes on.
        logLimited(std::string("http: connection not taken: ") + e.what());
      }
      continue;
    }
    if (sock::wouldBlock(e)) break;
    if (sock::acceptAgain(e)) continue;
    // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): give one back
    // if a connection only waits, pause, and try again; the listener stays open.
    logLimited("http: Accept error: " + e.message());
    evictOldest();
    a.delay = std::clamp<Duration>(a.delay * 2, kAcceptBackoffMin, kAcceptBackoffMax);
    a.backoff.expires_after(a.delay);
    a.backoff.async_wait([this](beast::error_code ec) {
      if (!ec && !closing_) acceptSome();
    });
    return;
  }
  a.acceptWait->asyncWait([this](const beast::error_code& ec) {
    if (!ec && !closing_) acceptSome();
  });
}

// Kept cheap: under a crowd that reconnects as fast as it is closed, every step here
// is paid thousands of times a second. Socket options and the local address wait
// until a request is served.
void Server::admit(sock::Native fd, const tcp::endpoint& peer) {
  bool full;
  {
    // Streams have a cap of their own.
    MutexLock g(mu_);
    full = conns_.size() - streams_.size() - evicting_ >= maxConns_;
  }
  if (full && !evictOldest()) {
    // Every connection is running a request: this one cannot be taken now.
    logLimited("http: too many connections, refusing");
    sendNow(fd, plainReply(503, "máy đang bận, hãy thử lại sau"));
    sock::close(fd);
    return;
  }
  auto& a = *accepting_;
  IO& io = *ios_[a.next];
  a.next = (a.next + 1) % a.running;
  auto c = std::make_shared<Conn>(io);
  beast::error_code ec;
  c->sock.assign(peer.protocol(), fd, ec);
  if (ec) {
    sock::close(fd);
    return;
  }
  c->remote = endpointText(peer);
  {
    auto a = peer.address();
    bool loop = a.is_v4() ? a.to_v4().is_loopback()
                          : a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127);
    c->capped = !loop || opts_.capLoopback;
    if (c->capped && opts_.maxHandlersPerClient > 0) c->client = clientKey(c->remote);
    c->kept = !loop ? opts_.standing && opts_.standing(c->remote, {}) != ServerOptions::Standing::Outsider : true;
  }
  {
    MutexLock g(mu_);
    c->fd = fd;
    c->pos = conns_.insert(conns_.end(), c);
  }
  // From here on the connection is its I/O thread's.
  net::post(io.ioc, [this, c] {
    if (!c->closed) readHeader(c);
  });
}

bool Server::evictOldest() {
  ConnPtr c;
  {
    MutexLock g(waitMu_);
    if (waiting_.empty()) return false;
    // A newcomer pushes out an outsider first: a crowd of new connections must not
    // cut the idle ones of this machine and the peers.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [](const ConnPtr& w) { return !w->kept; });
    c = it != waiting_.end() ? *it : waiting_.front();
    waiting_.erase(c->waitPos);
    c->waiting = false;
    c->evicted = true;
  }
  evict(c);
  return true;
}

// Closes a connection taken out of waiting_ by evictOldest. One of this thread's is
// closed at once (its pending read ends aborted and finds it closed); one of
// another I/O thread is closed there, and counted out of the connections until
// then. Whatever of it is under way there meanwhile finds it evicted and closes it.
void Server::evict(const ConnPtr& c) {
  if (c->io.ioc.get_executor().running_in_this_thread()) return closeConn(c);
  {
    MutexLock g(mu_);
    if (c->closed) return;
    c->evicting = true;
    ++evicting_;
  }
  net::post(c->io.ioc, [this, c] { closeConn(c); });
}

bool Server::wait(const ConnPtr& c) {
  MutexLock g(waitMu_);
  if (c->evicted) return false;
  if (!c->waiting) c->waitPos = waiting_.insert(waiting_.end(), c);
  c->waiting = true;
  return true;
}

bool Server::unwait(const ConnPtr& c) {
  MutexLock g(waitMu_);
  if (c->waiting) waiting_.erase(c->waitPos);
  c->waiting = false;
  return !c->evicted;
}

void Server::arm(const ConnPtr& c, Duration d, std::string_view reply) {
  c->timer.expires_after(d);
  c->timer.async_wait([this, c, gen = ++c->armed, reply](beast::error_code ec) {
    if (ec || c->closed || gen != c->armed) return;
    if (!reply.empty()) sendNow(c->sock.native_handle(), reply);
    unwait(c);
    closeConn(c);  // the pending read ends aborted and finds the connection closed
  });
}

void Server::disarm(const ConnPtr& c) {
  ++c->armed;
  c->timer.cancel();
}

void Server::waitIdle(const ConnPtr& c) {
  // Between requests a quiet connection holds no buffer and may stay open for the
  // idle time-out.
  c->parser.reset();
  c->buf.clear();
  c->buf.shrink_to_fit();
  if (!wait(c)) return closeConn(c);
  arm(c, opts_.idleTimeout);
  c->sock.async_read_some(c->buf.prepare(1024), [this, c](beast::error_code ec, size_t n) {
    if (c->closed) return;
    disarm(c);
    if (ec) {
      unwait(c);
      closeConn(c);
      return;
    }
    c->buf.commit(n);
    readHeader(c);
  });
}

void Server::readHeader(const ConnPtr& c) {
  if (!wait(c)) return closeConn(c);
  c->parser.emplace();
  c->parser->header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
  c->parser->body_limit(boost::none);
  arm(c, opts_.headerTimeout);
  bhttp::async_read_header(c->sock, c->buf, *c->parser, [this, c](beast::error_code ec, size_t) {
    if (c->closed) return;
    disarm(c);
    if (ec) {
      sock::Native fd = c->sock.native_handle();
      if (ec == bhttp::error::header_limit) {
        sendNow(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::operation_aborted && ec != net::error::connection_reset) {
        opts_.errorLog("http: bad request from " + c->remote + ": " + ec.message());
        sendNow(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      unwait(c);
      closeConn(c);
      return;
    }
    c->bodyStart = Clock::now();
    prebuffer(c);
  });
}

void Server::prebuffer(const ConnPtr& c) {
  auto& msg = c->parser->get();
  size_t want = 0;
  if (auto len = c->parser->content_length(); len && !iequalsASCII(msg[bhttp::field::expect], "100-continue"))
    want = static_cast<size_t>(std::min<uint64_t>(*len, kPrebuffer));
  if (c->buf.size() >= want) return dispatch(c);
  static const std::string kStalled = plainReply(408, "yêu cầu bị bỏ dở: quá lâu không nhận thêm dữ liệu");
  // The same floor as a handler's reads: silence for the idle time, or a pace under
  // the minimum rate once the grace is spent.
  auto byRate = c->bodyStart + opts_.bodyRateGrace +
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                    static_cast<double>(c->buf.size()) / static_cast<double>(std::max<size_t>(1, opts_.bodyMinRate))));
  arm(c, std::clamp<Duration>(byRate - Clock::now(), Duration::zero(), opts_.bodyIdleTimeout), kStalled);
  c->sock.async_read_some(c->buf.prepare(want - c->buf.size()), [this, c](beast::error_code ec, size_t n) {
    if (c->closed) return;
    disarm(c);
    if (ec) {
      unwait(c);
      closeConn(c);
      return;
    }
    c->buf.commit(n);
    prebuffer(c);
  });
}

bool Server::answersAtOnce(const Conn& c) const {
  if (!opts_.answerAtOnce || !c.parser->is_done()) return false;
  auto& msg = c.parser->get();
  std::string_view target = msg.target();
  return opts_.answerAtOnce(msg.method_string(), percentDecode(target.substr(0, target.find('?')), false));
}

void Server::dispatch(const ConnPtr& c) {
  if (!unwait(c)) return closeConn(c);
  if (c->local.empty()) {
    sock::Native fd = c->sock.native_handle();
    aio::tune(fd, kServedTuning);
    c->local = endpointText(sock::localEndpoint(fd));
  }
  if (answersAtOnce(*c)) return serveRequest(c, true);
  if (std::string why = takeRoom(c); !why.empty()) {
    // One machine, or one standing of callers, holds its share of threads already:
    // the others keep theirs.
    logLimited(why);
    return refuse(c, 503, "máy đang bận, hãy thử lại sau");
  }
  if (pool_->run([this, c] { serveRequest(c, false); })) return;
  {
    MutexLock g(mu_);
    stopServingLocked(c);
  }
  cv_.notify_all();
  logLimited("http: no thread free for a request, refusing");
  refuse(c, 503, "máy đang bận, hãy thử lại sau");
}

ServerOptions::Standing Server::standingOf(const Conn& c) {
  if (!opts_.standing) return ServerOptions::Standing::Outsider;
  std::string cookies;
  for (auto& f : c.parser->get())
    if (f.name() == bhttp::field::cookie) {
      if (!cookies.empty()) cookies += "; ";
      cookies += f.value();
    }
  return opts_.standing(c.remote, cookies);
}

std::string Server::takeRoom(const ConnPtr& c) {
  using S = ServerOptions::Standing;
  std::optional<S> standing;
  size_t cap = 0;
  if (c->capped) {
    standing = standingOf(*c);
    cap = *standing == S::Peer      ? opts_.maxHandlersPeers
          : *standing == S::Session ? opts_.maxHandlersSessions
                                    : opts_.maxHandlersOutsiders;
  }
  MutexLock g(mu_);
  if (!c->client.empty()) {
    auto it = busyByClient_.find(c->client);
    if (it != busyByClient_.end() && it->second >= opts_.maxHandlersPerClient)
      return "http: too many requests at once from " + c->client + ", refusing";
  }
  if (standing && cap > 0 && busyByStanding_[static_cast<size_t>(*standing)] >= cap)
    return *standing == S::Peer      ? "http: every thread kept for peers is busy, refusing " + c->client
           : *standing == S::Session ? "http: every thread kept for signed-in pages is busy, refusing " + c->client
                                     : "http: every thread open to unknown callers is busy, refusing " + c->client;
  if (!c->client.empty()) ++busyByClient_[c->client];
  if (standing) ++busyByStanding_[static_cast<size_t>(*standing)];
  c->counted = standing;
  c->serving = true;
  return {};
}

void Server::refuse(const ConnPtr& c, int status, std::string_view text) {
  sock::Native fd = c->sock.native_handle();
  sendNow(fd, plainReply(status, text));
  sock::shutdownWrite(fd);
  closeConn(c);
}

void Server::stopServingLocked(const ConnPtr& c) {
  if (!c->serving) return;
  c->serving = false;
  if (c->counted) --busyByStanding_[static_cast<size_t>(*c->counted)];
  c->counted.reset();
  if (c->client.empty()) return;
  auto it = busyByClient_.find(c->client);
  if (it != busyByClient_.end() && --it->second == 0) busyByClient_.erase(it);
}

void Server::closeConn(const ConnPtr& c) {
  {
    MutexLock g(mu_);
    if (c->closed) return;
    c->closed = true;
    stopServingLocked(c);
    c->fd = sock::kNone;
    if (c->evicting) --evicting_;
    c->evicting = false;
    conns_.erase(c->pos);
    if (uint64_t h = c->hangup.exchange(0)) hangups_.remove(h);
    // Closed under the lock: shutdown() must never reach a reused descriptor number.
    beast::error_code ignored;
    c->sock.shutdown(tcp::socket::shutdown_both, ignored);
    c->sock.close(ignored);
  }
  // A pending deadline holds the connection: let go of it now, not when it is due
  // (a crowd of short-lived connections would otherwise pile up for the whole wait).
  // A serving thread gets here with no deadline set. The parser and buffer stay: an
  // aborted read still completes on them.
  c->timer.cancel();
  cv_.notify_all();
}

// Stops accepting, and every I/O thread.
void Server::shutdownIO() {
  net::post(accepting_->ioc, [this] {
    auto& a = *accepting_;
    beast::error_code ignored;
    if (a.acceptWait) a.acceptWait->cancel();
    if (a.acceptor) a.acceptor->close(ignored);
    a.backoff.cancel();
    a.ioc.stop();
  });
  for (auto& io : ios_) net::post(io->ioc, [this, &io = *io] { stopIO(io); });
}

// Ends what runs on one I/O thread: its waiting connections and its streams.
void Server::stopIO(IO& io) {
  std::vector<ConnPtr> mine;
  {
    MutexLock g(waitMu_);
    for (auto& c : waiting_)
      if (&c->io == &io) mine.push_back(c);
  }
  for (auto& c : mine) {
    unwait(c);
    closeConn(c);
  }
  // No stream opens from now on (closing_ is seen under mu_).
  std::vector<StreamPtr> streams;
  {
    MutexLock g(mu_);
    for (auto& s : streams_)
      if (s->on(io.ioc)) streams.push_back(s);
  }
  for (auto& s : streams) s->finish();
  io.ioc.stop();
}

void Server::serveRequest(const ConnPtr& c, bool atOnce) {
  const sock::Native fd = c->sock.native_handle();
  auto& parser = *c->parser;
  auto& msg = parser.get();
  SyncSocket sock{fd, opts_.bodyIdleTimeout, std::nullopt};
  bool draining = false;  // taking in only what has arrived already
  bool keep = false;
  bool lingering = false;
  bool handedOver = false;
  try {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = percentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = c->remote;
    req.localAddr = c->local;
    if (parser.content_length())
      req.contentLength = static_cast<int64_t>(*parser.content_length());
    else if (!parser.chunked())
      req.contentLength = 0;
    CancelScope reqScope(scope_.ctx());
    req.ctx = reqScope.ctx();

    // Once the body is read, the client has nothing more to send for this request:
    // its going away from then on ends the request's context.
    // The connection is registered with the watch at its first such request and
    // stays so until it closes; a request only arms it.
    bool watching = false;
    auto watchHangup = [&] {
      if (watching) return;
      if (c->hangup == 0) c->hangup = hangups_.add(fd);
      hangups_.arm(c->hangup, req.ctx);
      watching = true;
    };
    struct Disarm {
      HangupWatch& w;
      const ConnPtr& c;
      bool& watching;
      ~Disarm() {
        if (watching) w.disarm(c->hangup);
      }
    } disarm{hangups_, c, watching};
    if (parser.is_done() && !atOnce) watchHangup();

    bool expectContinue = iequalsASCII(req.headers.get("Expect"), "100-continue");
    bool bodyBroken = false;
    // The body's clock starts with its header (or with the go-ahead a client that
    // asked for one waits for); every byte that arrives earns 1/bodyMinRate s more.
    auto bodyStart = c->bodyStart;
    uint64_t bodyGot = 0;
    const auto perByte = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(1.0 / static_cast<double>(std::max<size_t>(1, opts_.bodyMinRate))));
    req.bodyReader = [&](char* p, size_t n) -> size_t {
      if (bodyBroken) throw Error(ErrClientGone, "request body unavailable");
      if (parser.is_done() || n == 0) return 0;
      if (expectContinue) {
        expectContinue = false;
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, opts_.writeIdleTimeout);
        bodyStart = Clock::now();
      }
      for (;;) {
        if (!draining) {
          sock.until =
              bodyStart + opts_.bodyRateGrace + perByte * static_cast<int64_t>(std::min<uint64_t>(bodyGot, 1ull << 40));
          if (req.bodyDeadline) sock.until = std::min(*sock.until, *req.bodyDeadline);
        }
        auto& body = parser.get().body();
        body.data = p;
        body.size = n;
        body.more = true;
        beast::error_code rec;
        bhttp::read_some(sock, c->buf, parser, rec);
        size_t got = n - parser.get().body().size;
        bodyGot += got;
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) {
          bodyBroken = true;
          if (rec == beast::error::timeout) throw Error(ErrClientGone, "read request body: i/o timeout").asTimeout();
          if (rec == net::error::eof || rec == net::error::connection_reset || rec == bhttp::error::partial_message)
            throw Error(ErrClientGone, "read request body: " + rec.message());
          throw Error("read request body: " + rec.message());
        }
        if (parser.is_done()) watchHangup();
        if (got > 0 || parser.is_done()) return got;
      }
    };

    const bool head = msg.method() == bhttp::verb::head;
    // Answered on the I/O thread: a reply the client does not take at once is not
    // waited for.
    StreamOpener opener;
    if (!atOnce)
      opener = [this, c](std::string h, bool chunked, StreamOptions o) {
        // The stream watches for its client leaving itself (and closing it lets go of
        // the registration here).
        return openStream(c, std::move(h), chunked, std::move(o));
      };
    ConnWriter w(fd, head, msg.version() < 11, atOnce ? Duration::zero() : opts_.writeIdleTimeout, std::move(opener));
    keep = msg.keep_alive();
    try {
      handler_(w, req);
      if (!w.handedOver()) w.finish();
    } catch (const AbortHandler&) {
      keep = false;
    } catch (const std::exception& e) {
      keep = false;
      if (w.handedOver()) {
        // The handler failed after the hand-over: the stream has nobody to feed it.
        w.handedOver()->close();
      } else if (!w.headerSent()) {
        std::string r =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        try {
          sendAll(fd, r.data(), r.size(), opts_.writeIdleTimeout);
        } catch (...) {
        }
      }
    }
    handedOver = w.handedOver() != nullptr;
    // A handler that answered without reading the whole body (an early refusal):
    // take in what of it has already arrived, so a small body keeps the connection
    // usable. Waiting for more is left to the I/O thread: a slow sender must not
    // hold a serving thread.
    if (handedOver) {
      // Nothing more on this connection for this thread.
    } else if (expectContinue && !parser.is_done()) {
      lingering = true;  // the client holds its body back until told: never ask now
    } else if (!bodyBroken && !parser.is_done()) {
      char sink[16384];
      size_t drained = 0;
      draining = true;
      sock.until = Clock::now();
      try {
        size_t n;
        while (drained < kDrainLimit && (n = req.read(sink, sizeof sink)) > 0) drained += n;
      } catch (const std::exception&) {
        bodyBroken = true;
      }
      if (!parser.is_done()) lingering = true;
    }
    if (w.closeAfter() || bodyBroken || !parser.is_done()) keep = false;
  } catch (const std::exception& e) {
    keep = false;
    opts_.errorLog(std::string("http: internal error: ") + e.what());
  } catch (...) {
    keep = false;  // something thrown that is no exception: the thread goes on serving
  }
  if (handedOver) {
    // The connection is the stream's now: only the thread is given back.
    {
      MutexLock g(mu_);
      stopServingLocked(c);
    }
    cv_.notify_all();
    return;
  }
  endServing(c, keep, lingering);
}

void Server::endServing(const ConnPtr& c, bool keep, bool lingering) {
  if (keep && !closing_) {
    {
      MutexLock g(mu_);
      stopServingLocked(c);
    }
    cv_.notify_all();
    // Back to the I/O thread to wait for the next request (bytes of it may already
    // be in the buffer).
    net::post(c->io.ioc, [this, c] {
      if (c->closed) return;
      if (closing_) return closeConn(c);
      if (c->buf.size() > 0)
        readHeader(c);
      else
        waitIdle(c);
    });
    return;
  }
  if (lingering && !closing_) {
    {
      MutexLock g(mu_);
      stopServingLocked(c);
    }
    cv_.notify_all();
    net::post(c->io.ioc, [this, c] {
      if (c->closed) return;
      if (closing_) return closeConn(c);
      linger(c);
    });
    return;
  }
  closeConn(c);
}

// A client still sending its body when the reply went out must get to read that
// reply: closing at once would reset the connection under it. Stop writing, take in
// what still arrives while it keeps coming (kLingerQuiet, kLingerTime), then close.
// The connection waits like an idle one meanwhile: a newcomer may push it out.
void Server::linger(const ConnPtr& c) {
  sock::shutdownWrite(c->sock.native_handle());
  c->parser.reset();
  if (!wait(c)) return closeConn(c);
  c->lingerEnd = Clock::now() + kLingerTime;
  arm(c, kLingerQuiet);
  discard(c);
}

void Server::discard(const ConnPtr& c) {
  c->buf.clear();
  c->sock.async_read_some(c->buf.prepare(65536), [this, c](beast::error_code ec, size_t) {
    if (c->closed) return;
    auto left = c->lingerEnd - Clock::now();
    if (ec || left <= Duration::zero()) {
      disarm(c);
      unwait(c);
      closeConn(c);
      return;
    }
    arm(c, std::min<Duration>(kLingerQuiet, left));  // bytes came: the quiet time starts again
    discard(c);
  });
}

std::shared_ptr<Stream> Server::openStream(const ConnPtr& c, std::string head, bool chunked, StreamOptions o) {
  auto s = std::make_shared<StreamConn>(*this, c, chunked, std::move(o), std::move(head));
  StreamPtr pushedOut;
  {
    MutexLock g(mu_);
    if (closing_ || c->closed) throw Error("máy đang bận, hãy thử lại sau", 503);
    if (!c->client.empty() && opts_.maxStreamsPerClient > 0) {
      // A client at its share makes room with its own oldest stream: most likely one
      // left behind by a page that has since reconnected.
      size_t mine = 0;
      for (auto& x : streams_)
        if (x->counted && x->client == c->client && mine++ == 0) pushedOut = x;
      if (mine < opts_.maxStreamsPerClient) pushedOut.reset();
      if (pushedOut) {
        pushedOut->counted = false;
        --countedStreams_;
      }
    }
    if (countedStreams_ >= maxStreams_) throw Error("máy đang bận, hãy thử lại sau", 503);
    s->pos = streams_.insert(streams_.end(), s);
    s->counted = true;
    ++countedStreams_;
  }
  if (pushedOut) pushedOut->endSoon();
  net::post(c->io.ioc, [s] { s->start(); });
  return s;
}

void Server::shutdown(Duration grace) {
  if (!closing_.exchange(true)) shutdownIO();
  auto noneServing = [&]() CUEBOLT_REQUIRES(mu_) {
    for (auto& c : conns_)
      if (c->serving) return false;
    return true;
  };
  UniqueLock lk(mu_);
  cv_.wait_for(lk.native(), grace, noneServing);
  lk.unlock();
  scope_.cancel();
  lk.lock();
  for (auto& c : conns_)
    if (c->serving && c->fd != sock::kNone) sock::shutdownBoth(c->fd);
  // Requests end once their sockets are cut; the I/O thread once it saw the stop.
  cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return noneServing() && !serveRunning_; });
  // What is left was on its way back to the stopped I/O thread: nobody else holds it.
  std::list<ConnPtr> rest(conns_.begin(), conns_.end());
  lk.unlock();
  for (auto& c : rest) closeConn(c);
  pool_->stop();
}

}  // namespace cuebolt::http
