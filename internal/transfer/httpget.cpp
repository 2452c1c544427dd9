#include "transfer/httpget.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <deque>

#include "base/locks.h"
#include "base/text.h"
#include "transfer/httpget_impl.h"

namespace cuebolt::transfer {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

// Only plain http is spoken between nodes. The host may be an IPv6 literal with a
// zone ("[fe80::1%25eth0]"), which general URL parsers refuse.
Url parseUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) throw Error("parse url " + quote(url) + ": not an http address");
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?");
  Url u;
  u.authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  const std::string& a = u.authority;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) throw Error("parse url " + quote(url) + ": not an http address");
    u.host = a.substr(1, close - 1);
    if (close + 1 < a.size() && a[close + 1] == ':') u.port = a.substr(close + 2);
    auto zone = u.host.find("%25");
    if (zone != std::string::npos) u.host.replace(zone, 3, "%");
  } else {
    auto colon = a.rfind(':');
    u.host = a.substr(0, colon);
    if (colon != std::string::npos) u.port = a.substr(colon + 1);
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty()) throw Error("parse url " + quote(url) + ": not an http address");
  return u;
}

// Connections whose last answer was read to its end, waiting for the next request
// to the same address, newest last. Bounded per address and in all; one that waited
// longer than kIdle is closed rather than handed out: servers close idle connections
// after a while (ours after 90 s), and a request on a connection the server is closing
// just then would fail.
class ConnPool {
 public:
  static constexpr size_t kPerKey = 8;
  static constexpr size_t kTotal = 32;
  static constexpr Duration kIdle = std::chrono::seconds(15);

  // A kept connection to `key` that still looks open, or null.
  std::unique_ptr<HttpConn> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<HttpConn> c;
      std::vector<Idle> expired;
      {
        MutexLock g(mu_);
        expired = dropExpiredLocked(Clock::now());
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->key != key) continue;
          c = std::move(it->conn);
          idle_.erase(std::next(it).base());
          break;
        }
      }
      if (!c || stillOpen(*c)) return c;
    }
  }

  void put(const std::string& key, std::unique_ptr<HttpConn> c) {
    std::vector<Idle> dropped;
    MutexLock g(mu_);
    const auto now = Clock::now();
    dropped = dropExpiredLocked(now);
    size_t same = 0;
    for (const auto& i : idle_) same += i.key == key;
    if (same >= kPerKey) return;  // c closes as it goes
    idle_.push_back(Idle{key, std::move(c), now});
    while (idle_.size() > kTotal) {
      dropped.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<HttpConn> conn;
    Clock::time_point since;
  };

  // Moves out what waited too long; the caller closes it after letting go of the lock.
  std::vector<Idle> dropExpiredLocked(Clock::time_point now) CUEBOLT_REQUIRES(mu_) {
    std::vector<Idle> out;
    while (!idle_.empty() && now - idle_.front().since > kIdle) {
      out.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    return out;
  }

  // A quiet connection has nothing to read; one the server closed (or that carries
  // bytes nobody asked for) does.
  static bool stillOpen(HttpConn& c) { return aio::idleUsable(c.sock.native_handle()); }

  Mutex mu_;
  std::deque<Idle> idle_ CUEBOLT_GUARDED_BY(mu_);
};

ConnPool& connPool() {
  static ConnPool* pool = new ConnPool();  // shared by every request, never torn down
  return *pool;
}

// Whether a request on a kept connection failed the way a connection the server had
// closed meanwhile fails: nothing of an answer came back.
bool closedMeanwhile(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Sends the request and reads the answer's headers. On a kept connection that the
// server has closed meanwhile it answers false and the caller dials anew.
bool exchange(HttpGet::Impl& i, const http::request<http::empty_body>& req, bool kept) {
  i.deadline = Clock::now() + i.opt.headerTimeout;
  auto ec = i.run([&](auto h) { http::async_write(i.sock, req, h); });
  if (ec && kept && closedMeanwhile(ec)) return false;
  if (ec) i.failTalk("write request", ec);
  ec = i.run([&](auto h) { http::async_read_header(i.sock, i.buf, i.parser, h); });
  if (ec && kept && closedMeanwhile(ec)) return false;
  if (ec == beast::error::timeout) i.failTalk("awaiting response headers", ec, true);
  if (ec) i.failTalk("read response", ec);
  i.deadline.reset();
  return true;
}

}  // namespace

HttpGet::HttpGet(const Context& ctx, const std::string& url, const Header& header, const HttpOptions& opt) {
  ctx.check();
  Url u = parseUrl(url);

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.authority);
  for (const auto& [name, values] : header)
    for (const auto& v : values) req.insert(name, v);

  const std::string key = opt.reuse ? u.host + "\n" + u.port + "\n" + opt.localIP : std::string();
  bool done = false;
  if (opt.reuse) {
    if (auto kept = connPool().take(key)) {
      impl_ = std::make_unique<Impl>(ctx, opt, std::move(kept));
      done = exchange(*impl_, req, true);
      if (!done) {
        impl_->broken = true;
        impl_.reset();
      }
    }
  }
  if (!done) {
    impl_ = std::make_unique<Impl>(ctx, opt);
    impl_->connect(impl_->resolve(u));
    exchange(*impl_, req, false);
  }
  auto& i = *impl_;
  i.poolKey = key;
  if (auto len = i.parser.content_length(); len && !i.parser.chunked()) {
    i.direct = true;
    i.remaining = *len;
  }
}

HttpGet::~HttpGet() {
  if (!impl_) return;
  releaseSendTo(*impl_);
  if (impl_->reusable()) {
    connPool().put(impl_->poolKey, std::move(impl_->conn));
    return;
  }
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
  impl_->sock.close(ec);
}

int HttpGet::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string HttpGet::header(const std::string& name) const {
  const auto& h = impl_->parser.get();
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

size_t HttpGet::read(char* p, size_t n) {
  auto& i = *impl_;
  if (i.ended || n == 0) return 0;
  if (i.opt.readIdle > Duration::zero()) i.deadline = Clock::now() + i.opt.readIdle;
  if (i.direct) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, i.remaining));
    if (want == 0) {
      i.ended = true;
      return 0;
    }
    size_t got = 0;
    if (i.buf.size() > 0) {  // what arrived together with the headers
      got = asio::buffer_copy(asio::buffer(p, want), i.buf.data());
      i.buf.consume(got);
    } else {
      auto ec = i.run([&](auto h) { i.sock.async_read_some(asio::buffer(p, want), h); });
      if (ec == asio::error::eof) {  // the peer closed before the announced length
        i.ended = true;
        return 0;
      }
      if (ec) i.failTalk("read body", ec);
      got = i.bytes;
    }
    i.remaining -= got;
    return got;
  }
  for (;;) {
    if (i.parser.is_done()) {
      i.ended = true;
      return 0;
    }
    auto& body = i.parser.get().body();
    body.data = p;
    body.size = n;
    auto ec = i.run([&](auto h) { http::async_read_some(i.sock, i.buf, i.parser, h); });
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      // The peer closed before the announced length: the body simply ended early.
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
        i.ended = true;
        return got;
      }
      i.failTalk("read body", ec);
    }
    if (got > 0) return got;
  }
}

bool HttpGet::bytesWaiting() const {
  auto& i = *impl_;
  if (i.buf.size() > 0) return true;
  error_code ec;
  const size_t n = i.sock.available(ec);
  return !ec && n > 0;
}

std::string HttpGet::readUpTo(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  impl_->deadline = Clock::now() + impl_->opt.headerTimeout;
  try {
    while (have < n) {
      size_t k = read(out.data() + have, n - have);
      if (k == 0) break;
      have += k;
    }
  } catch (const Error&) {
    if (impl_->ctx.done()) throw;
    // Otherwise what came is enough to tell the origin's answer.
  }
  impl_->deadline.reset();
  out.resize(have);
  return out;
}

}  // namespace cuebolt::transfer
