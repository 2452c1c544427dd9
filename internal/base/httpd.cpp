#include "base/httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace cuebolt::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

// Runs one asynchronous operation on the connection's own io_context, so the code
// reads as blocking while Beast's time-outs still apply.
template <class Start>
beast::error_code runIO(net::io_context& ioc, Start&& start) {
  beast::error_code result;
  ioc.restart();
  start([&](beast::error_code ec, std::size_t) { result = ec; });
  ioc.run();
  return result;
}

// Waits until the socket takes bytes again, at most until the deadline (none: no
// limit).
void waitWritable(int fd, std::optional<Clock::time_point> deadline) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) throw Error("write: i/o timeout").asTimeout();
    ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, ms) == 0) throw Error("write: i/o timeout").asTimeout();
}

// Writes all bytes on a socket that may be in non-blocking mode.
void sendAll(int fd, const char* p, size_t n, std::optional<Clock::time_point> deadline = std::nullopt) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(fd, deadline);
        continue;
      }
      throw Error(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// How much of an unread request body is taken in after the reply to keep the
// connection, and how long a closing connection keeps reading.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool head, bool http10) : fd_(fd), head_(head), http10_(http10) {}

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
        ssize_t n = ::pread(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(len, chunk.size())), offset);
        if (n <= 0) throw Error("read file failed");
        write(std::string_view(chunk.data(), static_cast<size_t>(n)));
        offset += n;
        len -= n;
      }
      return;
    }
    written_ += static_cast<uint64_t>(len);
    off_t off = offset;
    while (len > 0) {
      ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          waitWritable(fd_, deadline_);
          continue;
        }
        throw Error(std::string("sendfile: ") + std::strerror(errno));
      }
      if (n == 0) throw Error("sendfile: file ended early");
      len -= n;
    }
  }

  // Completes the reply after the handler returned.
  void finish() {
    if (!statusSet_) writeHeader(200);
    if (!onWire_) {
      if (bodyAllowed(status_) && !headers_.has("Content-Length") && !headers_.has("Transfer-Encoding"))
        headers_.set("Content-Length", std::to_string(head_ ? written_ : buf_.size()));
      push(true);
      return;
    }
    push(true);
  }

  bool closeAfter() const { return closeAfter_; }
  void setWriteDeadline(Clock::time_point at) override { deadline_ = at; }

 private:
  void sendHeaders(bool final) {
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " ";
    h += statusText(status_);
    h += "\r\n";
    if (bodyAllowed(status_) && !headers_.has("Content-Length")) {
      if (final && !head_) {
        headers_.set("Content-Length", std::to_string(buf_.size()));
      } else if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else if (!head_) {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    if (closeAfter_) headers_.set("Connection", "close");
    for (auto& [k, v] : headers_.all()) {
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    h += "\r\n";
    if (iequalsASCII(headers_.get("Connection"), "close")) closeAfter_ = true;
    sendAll(fd_, h.data(), h.size(), deadline_);
    onWire_ = true;
  }

  void push(bool final) {
    if (!onWire_) sendHeaders(final);
    if (head_ || !bodyAllowed(status_)) {
      buf_.clear();
      return;
    }
    if (chunked_) {
      if (!buf_.empty()) {
        std::string head = fmt::format("{:x}\r\n", buf_.size());
        sendAll(fd_, head.data(), head.size(), deadline_);
        buf_ += "\r\n";
        sendAll(fd_, buf_.data(), buf_.size(), deadline_);
      }
      if (final) sendAll(fd_, "0\r\n\r\n", 5, deadline_);
    } else if (!buf_.empty()) {
      sendAll(fd_, buf_.data(), buf_.size(), deadline_);
    }
    buf_.clear();
  }

  int fd_;
  bool head_;
  bool http10_;
  Headers headers_;
  int status_ = 200;
  bool statusSet_ = false;
  bool onWire_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  uint64_t written_ = 0;
  std::string buf_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

struct Server::Conn {
  int fd = -1;  // guarded by Server::mu_
  bool idle = true;
  bool finished = false;
  std::thread thread;
};

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener Listener::listen(const std::string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw Error("bad listen address " + address);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw Error("bad listen address " + address);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    throw Error(fmt::format("listen tcp {}:{}: {}: {}", address, port, what, std::strerror(e)));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
  if (::listen(fd, 128) != 0) fail("listen");
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd_ = fd;
  l.port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {
  // sendfile(2) has no MSG_NOSIGNAL: a receiver that goes away in the middle of a
  // file would raise SIGPIPE and end the whole process. The write fails with EPIPE
  // instead, like every other send here.
  static std::once_flag noPipeSignal;
  std::call_once(noPipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (!opts_.errorLog) opts_.errorLog = [](const std::string& s) { std::cerr << s << std::endl; };
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  shutdown(0s);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Server::reap() {
  std::list<std::shared_ptr<Conn>> done;
  {
    std::lock_guard g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void Server::serve(Listener listener) {
  int lfd = listener.fd();
  for (;;) {
    if (closing_) throw Error(ErrServerClosed, ErrServerClosed.name);
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    if (closing_) throw Error(ErrServerClosed, ErrServerClosed.name);
    reap();
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      opts_.errorLog(std::string("http: Accept error: ") + std::strerror(errno));
      std::this_thread::sleep_for(50ms);
      continue;
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = cfd;
    std::lock_guard g(mu_);
    conns_.push_back(c);
    c->thread = std::thread([this, c] { serveConn(c); });
  }
}

void Server::serveConn(std::shared_ptr<Conn> c) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  ::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &llen);
  beast::error_code aec;
  stream.socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), c->fd, aec);
  const std::string remote = sockaddrText(peer);
  const std::string localText = sockaddrText(local);
  beast::flat_buffer buf;
  bool first = true;
  bool lingering = false;

  for (;;) {
    {
      std::lock_guard g(mu_);
      c->idle = true;
    }
    if (closing_) break;
    // Between requests a quiet connection may stay open for the idle time-out.
    if (!first && buf.size() == 0) {
      stream.expires_after(opts_.idleTimeout);
      beast::error_code ec;
      size_t got = 0;
      ioc.restart();
      stream.async_read_some(buf.prepare(4096), [&](beast::error_code e, size_t n) { ec = e, got = n; });
      ioc.run();
      if (ec) break;
      buf.commit(got);
    }
    first = false;

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
    parser.body_limit(boost::none);
    stream.expires_after(opts_.headerTimeout);
    auto ec = runIO(ioc, [&](auto h) { bhttp::async_read_header(stream, buf, parser, h); });
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        std::string r = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        try { sendAll(c->fd, r.data(), r.size()); } catch (...) {}
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof && ec != beast::error::timeout &&
                 ec != net::error::operation_aborted && ec != net::error::connection_reset) {
        opts_.errorLog("http: bad request from " + remote + ": " + ec.message());
        std::string r = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        try { sendAll(c->fd, r.data(), r.size()); } catch (...) {}
      }
      break;
    }
    {
      std::lock_guard g(mu_);
      c->idle = false;
    }
    stream.expires_never();

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = percentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = remote;
    req.localAddr = localText;
    if (parser.content_length())
      req.contentLength = static_cast<int64_t>(*parser.content_length());
    else if (!parser.chunked())
      req.contentLength = 0;
    CancelScope reqScope(scope_.ctx());
    req.ctx = reqScope.ctx();

    // Once the body is read, the client has nothing more to send for this request:
    // its going away from then on ends the request's context.
    uint64_t hangupToken = 0;
    auto watchHangup = [&] {
      if (hangupToken == 0) hangupToken = hangups_.watch(c->fd, req.ctx);
    };
    struct Forget {
      HangupWatch& w;
      uint64_t& token;
      ~Forget() { w.forget(token); }
    } forget{hangups_, hangupToken};
    if (parser.is_done()) watchHangup();

    bool expectContinue = iequalsASCII(req.headers.get("Expect"), "100-continue");
    bool bodyBroken = false;
    req.bodyReader = [&](char* p, size_t n) -> size_t {
      if (bodyBroken) throw Error("request body unavailable");
      if (parser.is_done() || n == 0) return 0;
      if (expectContinue) {
        expectContinue = false;
        sendAll(c->fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
      }
      for (;;) {
        auto& body = parser.get().body();
        body.data = p;
        body.size = n;
        body.more = true;
        auto rec = runIO(ioc, [&](auto h) { bhttp::async_read_some(stream, buf, parser, h); });
        size_t got = n - parser.get().body().size;
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) {
          bodyBroken = true;
          throw Error("read request body: " + rec.message());
        }
        if (parser.is_done()) watchHangup();
        if (got > 0 || parser.is_done()) return got;
      }
    };

    const bool head = msg.method() == bhttp::verb::head;
    ConnWriter w(c->fd, head, msg.version() < 11);
    bool keep = msg.keep_alive();
    try {
      handler_(w, req);
      w.finish();
    } catch (const AbortHandler&) {
      keep = false;
    } catch (const std::exception& e) {
      keep = false;
      if (!w.headerSent()) {
        std::string r =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        try { sendAll(c->fd, r.data(), r.size()); } catch (...) {}
      }
    }
    // A handler that answered without reading the whole body (an early refusal):
    // take in a little more of it, so a small body keeps the connection usable.
    if (expectContinue && !parser.is_done()) {
      lingering = true;  // the client holds its body back until told: never ask now
    } else if (!bodyBroken && !parser.is_done()) {
      char sink[16384];
      size_t drained = 0;
      try {
        size_t n;
        while (drained < kDrainLimit && (n = req.read(sink, sizeof sink)) > 0) drained += n;
      } catch (const std::exception&) {
        bodyBroken = true;
      }
      if (!parser.is_done()) lingering = true;
    }
    if (!keep || w.closeAfter() || bodyBroken || !parser.is_done() || closing_) break;
  }

  // A client still sending its body when the reply went out must get to read that
  // reply: closing at once would reset the connection under it. Stop writing, take
  // in what still arrives for a short while, then close.
  if (lingering) {
    ::shutdown(c->fd, SHUT_WR);
    char sink[16384];
    auto until = Clock::now() + kLingerTime;
    while (Clock::now() < until) {
      pollfd pfd{c->fd, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&pfd, 1, std::max(left, 1)) <= 0) break;
      ssize_t n = ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  std::lock_guard g(mu_);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  c->fd = -1;
  c->finished = true;
  cv_.notify_all();
}

void Server::shutdown(Duration grace) {
  bool was = closing_.exchange(true);
  if (!was && wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  std::unique_lock lk(mu_);
  for (auto& c : conns_)
    if (c->idle && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  cv_.wait_for(lk, grace, [&] {
    for (auto& c : conns_)
      if (!c->finished) return false;
    return true;
  });
  lk.unlock();
  scope_.cancel();
  lk.lock();
  for (auto& c : conns_)
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  lk.unlock();
  reap();
  // Threads that have not finished yet are joined as they end.
  std::list<std::shared_ptr<Conn>> rest;
  {
    std::lock_guard g(mu_);
    rest.swap(conns_);
  }
  for (auto& c : rest)
    if (c->thread.joinable()) c->thread.join();
}

}  // namespace cuebolt::http
