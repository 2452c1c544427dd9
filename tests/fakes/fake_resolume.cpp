/*
 * Runs an HTTP and websocket server inside the test process, on one io thread that start()
 * launches and stop() joins. A connection begins as an HttpSession, which reads, logs and answers
 * requests in a loop or hands its socket to a WsSession on an upgrade. Requests go through
 * matchFault and then serve, which changes the composition and collects updates that push sends to
 * subscribed websocket sessions. The composition and switches are guarded by mu and the logs by
 * logMu, while the session sets belong to the io thread. Test calls that touch sessions therefore
 * go through onIo, after mu has been released.
 */
#include "fakes/fake_resolume.h"

#include <cctype>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "fakes/fake_composition.h"

namespace cuebolt::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const std::string& fakeThumbnail() {
  // 1×1 transparent PNG.
  static const std::string kPng = [] {
    static const unsigned char kB[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed explicitly because the data holds zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<const char*>(kB), sizeof kB);
  }();
  return kPng;
}

namespace {

// What serve hands to answer. An empty type means that no Content-Type header is sent, as for a
// 204.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

Reply json(const Json& j) { return Reply{200, j.dump(), "application/json"}; }
Reply noContent() { return Reply{204, "", ""}; }
Reply status(int s, std::string text) { return Reply{s, std::move(text), "text/plain"}; }

// Returns -1 for a character that is no hex digit, which percentDecode uses as its validity test.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged, so "50%" stays "50%". "%20" gives
    // 2 * 16 + 0 = 32, a space, and the two digits are skipped.
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "file:///C:/Media/a%20b.mov" → "C:\Media\a b.mov"; "file:////nas/m/a.mov" →
// "\\nas\m\a.mov"; "file:///media/a.mov" → "/media/a.mov" (a Resolume on a Mac).
std::string uriToPath(const std::string& uri) {
  std::string p = percentDecode(uri.substr(7));
  bool drive = p.size() >= 3 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':';
  bool unc = p.size() >= 2 && p[0] == '/' && p[1] == '/';
  // A drive path loses its leading slash. A network path keeps both of its slashes, which the loop
  // then turns into the two leading backslashes.
  if (drive) p = p.substr(1);
  if (drive || unc)
    for (char& c : p)
      if (c == '/') c = '\\';
  return p;
}

// Accepts a string only if all of it is a number: "12x" stops after 2 of 3 characters and fails.
// Text without digits and values beyond 64 bits make stoll throw, which also counts as failure. A
// sign is accepted, so callers can get negative values, and out may have been written even when
// the result is false.
bool toInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    out = std::stoll(s, &used, 10);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

struct FakeResolume::Impl {
  struct HttpSession;
  struct WsSession;

  explicit Impl(const Json& fixture) : comp(fixture) {}

  asio::io_context ioc;
  // Keeps ioc.run() from returning while no connection or timer is pending; stop() releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::unique_ptr<tcp::acceptor> acceptor;  // io thread only after start
  // After closePort: the port still bound, not listening. Connections are refused
  // as Resolume's closed port refuses them, yet the port stays ours: released, it
  // could be taken meanwhile as the source port of the node's own reconnects (a
  // connection to itself), and start() could then not listen on it again.
  std::unique_ptr<tcp::acceptor> held;
  // The port last bound, 0 before the first start. It outlives stop() and closePort(), so a later
  // start with port 0 comes back on the same one.
  int port = 0;

  // The composition and the switches.
  mutable std::mutex mu;
  detail::Composition comp;
  bool oldOpen = false, refuseEncoded = false, ignoreOpens = false, ignoreClears = false;
  bool ignorePathSubs = false;
  // 0 switches each of these off.
  int byIdStatus = 0, refuseUpgradeStatus = 0, takeAfter = 0;
  // The key is the last segment of the parameter's address, for example "connect".
  std::map<std::string, int> byIdStatusOf;  // by parameter key
  std::set<std::string> cannotOpen;
  std::vector<Fault> faults;
  // A clip that an open request has loaded but that its cell does not show yet. readsLeft counts
  // down with each GET of that cell.
  struct Pending {
    Json clip;
    int readsLeft = 0;
  };
  std::map<std::pair<int, int>, Pending> pending;

  // What happened.
  mutable std::mutex logMu;
  // Signalled by note after each change to the log; waitFor sleeps on it.
  mutable std::condition_variable logCv;
  std::vector<LoggedRequest> log;
  // Filled as soon as a request is parsed, whereas log gets its entry when the reply is made. A
  // request held back by a fault is thus visible here first.
  std::vector<LoggedRequest> arrivals;
  // Numbers the answered requests, so that a finished write can find its own log entry after
  // others have been appended.
  uint64_t serials = 0;
  std::vector<WsReceived> wsLog;
  int upgrades = 0;
  // Atomic because sessions change it on the io thread while openSessions() reads it from test
  // threads without a lock.
  std::atomic<int> openWs{0};

  // Live connections; io thread only.
  std::set<std::shared_ptr<HttpSession>> https;
  // The sets keep idle sessions reachable for closeAll and push; a session removes itself when it
  // ends.
  std::set<std::shared_ptr<WsSession>> wss;

  // fn runs with logMu held, so it must not call note or any accessor that takes logMu. Waiters
  // are notified after the unlock, so they do not wake up just to block on the mutex.
  void note(const std::function<void()>& fn) {
    {
      std::lock_guard g(logMu);
      fn();
    }
    logCv.notify_all();
  }

  // Runs fn on the io thread and waits for it.
  void onIo(std::function<void()> fn) {
    // Without a running thread nothing would execute the posted work and the wait would not end,
    // so fn runs directly.
    if (!thread.joinable()) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    // The wait keeps fn and done, captured by reference, alive while the handler uses them. For
    // the same reason onIo must not be called from the io thread, which would wait for itself, nor
    // with mu held.
    done.get_future().wait();
  }

  void accept();
  void closeAll();
  void push(const std::vector<detail::Update>& ups);  // io thread
  void pushLater(std::vector<detail::Update> ups) {
    if (ups.empty()) return;
    asio::post(ioc, [this, ups = std::move(ups)] { push(ups); });
  }
  // The caller must hold mu. Updates are appended to ups instead of being sent, so that pushing
  // happens after the lock is released.
  Reply serve(const std::string& method, const std::string& path, const std::string& body,
              std::vector<detail::Update>& ups);
  // Takes mu itself, so it must be called without it.
  std::optional<Fault> matchFault(const std::string& method, const std::string& path);
  std::string subscribeReply(const std::string& key, WsSession& s);
};

// One HTTP connection: requests in a loop, or a websocket upgrade.
struct FakeResolume::Impl::HttpSession : std::enable_shared_from_this<HttpSession> {
  HttpSession(Impl& impl, tcp::socket sock) : impl(impl), stream(std::move(sock)), timer(impl.ioc) {}
  Impl& impl;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  // A Beast parser handles one message, so read() builds a new one for each request.
  std::optional<http::request_parser<http::string_body>> parser;
  // A member because the asynchronous write refers to it until its handler has run.
  http::response<http::string_body> res;
  asio::steady_timer timer;

  Clock::time_point arrived;

  void read() {
    parser.emplace();
    // 64 * 1048576 bytes, or 64 MiB, in place of Beast's default limit of 1 MiB for request
    // bodies.
    parser->body_limit(64u << 20);
    // Bytes left in buf belong to a request that came in together with the previous one. Waiting
    // on the socket for them could hang, since the client may have nothing more to send.
    if (buf.size() > 0) return readRequest(Clock::now());
    // Wait for the first bytes before reading, so the time the fake spends parsing
    // the request is known apart from the time the caller took to send it.
    stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->readRequest(Clock::now());
    });
  }

  void readRequest(Clock::time_point at) {
    arrived = at;
    http::async_read(stream, buf, *parser, [self = shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
  }

  // Can run more than once: closing the socket cancels pending operations, whose handlers arrive
  // with an error and call it again. Errors are dropped and erasing an absent session does
  // nothing.
  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    impl.https.erase(shared_from_this());
  }

  void onRead(error_code ec);
  void answer(LoggedRequest entry, const Reply& r, bool keepAlive);
};

// One websocket session: the composition first, then subscriptions and updates.
struct FakeResolume::Impl::WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(Impl& impl, beast::tcp_stream&& s) : impl(impl), ws(std::move(s)) {}
  Impl& impl;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  // The front is the message being written; the rest wait their turn.
  std::deque<std::string> outq;
  std::set<std::string> paths;  // subscribed parameter addresses
  std::set<int64_t> ids;        // subscribed parameter ids
  // True from a completed handshake until finish. Outside that span send drops its text.
  bool open = false;

  void run(http::request<http::string_body> req) {
    // Switches off the timeout of the TCP stream, which would otherwise compete with the websocket
    // layer's own handling.
    beast::get_lowest_layer(ws).expires_never();
    ws.async_accept(req, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  void onAccept(error_code ec) {
    if (ec) return finish();
    open = true;
    // Raised before note wakes the waiters, so a test waiting for upgrades() also finds the
    // session counted in openSessions().
    impl.openWs++;
    impl.note([&] { impl.upgrades++; });
    std::string comp;
    {
      std::lock_guard g(impl.mu);
      comp = impl.comp.message().dump();
    }
    // Queued in the same handler that opened the session, so no update or broadcast can get ahead
    // of the composition.
    send(std::move(comp));
    read();
  }

  void read() {
    ws.async_read(buf, [self = shared_from_this()](error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) return finish();
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    impl.note([&] { impl.wsLog.push_back(WsReceived{text, Clock::now()}); });
    // With exceptions turned off, malformed text gives a discarded value that is no object. It
    // stays in wsLog but gets no reply, and the session goes on reading.
    Json m = Json::parse(text, nullptr, false);
    if (m.is_object() && m.value("action", "") == "subscribe" && m.contains("parameter") &&
        m["parameter"].is_string()) {
      std::string reply = impl.subscribeReply(m["parameter"].get<std::string>(), *this);
      if (!reply.empty()) send(std::move(reply));
    }
    read();
  }

  void send(std::string text) {
    if (!open) return;
    outq.push_back(std::move(text));
    // A websocket stream allows one write at a time. The first message makes the size 1 and starts
    // a write; a second makes it 2 and is left for the write handler to send.
    if (outq.size() == 1) write();
  }

  void write() {
    ws.text(true);
    // The queue is emptied only here: its front is the buffer being written.
    ws.async_write(asio::buffer(outq.front()), [self = shared_from_this()](error_code ec, size_t) {
      self->outq.pop_front();
      if (ec || !self->open) {
        self->outq.clear();
        return self->finish();
      }
      if (!self->outq.empty()) self->write();
    });
  }

  // Cuts the TCP connection without a websocket close frame, so the client sees a lost connection
  // and not an orderly goodbye.
  void close() {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    finish();
  }

  void finish() {
    // A failed read and a failed write can both end up here; checking open makes the session count
    // drop just once.
    if (open) impl.openWs--;
    open = false;
    impl.wss.erase(shared_from_this());
  }
};

void FakeResolume::Impl::HttpSession::onRead(error_code ec) {
  if (ec) return close();
  auto req = parser->release();
  LoggedRequest entry;
  entry.method = std::string(req.method_string());
  std::string target(req.target());
  // "/api/v1" has 7 characters, so "/api/v1/product" is logged and served as "/product". A target
  // without the prefix is kept whole.
  entry.path = startsWith(target, "/api/v1") ? target.substr(7) : target;
  entry.contentType = std::string(req[http::field::content_type]);
  entry.body = req.body();
  entry.received = Clock::now();
  entry.arrived = arrived;

  if (websocket::is_upgrade(req)) {
    int refuse;
    {
      std::lock_guard g(impl.mu);
      refuse = impl.refuseUpgradeStatus;
    }
    // A wrong address takes precedence over the status the test has set; 0 lets the upgrade go
    // ahead.
    if (target != "/api/v1") refuse = 404;
    if (refuse) return answer(entry, status(refuse, "no websocket here"), false);
    // The socket moves to the new session, so this one leaves https and must not touch its stream
    // again. The new session enters wss before it runs, because finish removes it from there. An
    // accepted upgrade appears in neither arrivals nor log.
    auto ws = std::make_shared<WsSession>(impl, std::move(stream));
    impl.wss.insert(ws);
    impl.https.erase(shared_from_this());
    ws->run(std::move(req));
    return;
  }

  impl.note([&] { impl.arrivals.push_back(entry); });
  // The fault is chosen, and one of its uses spent, on arrival. Faults added or cleared during a
  // delay do not affect this request.
  auto fault = impl.matchFault(entry.method, entry.path);
  bool keep = req.keep_alive();
  // Runs at once or after the fault's delay. With delay the composition changes late; with
  // replyDelay it changes at once and just the answer is late.
  auto serveNow = [self = shared_from_this(), entry, fault, keep, body = req.body()]() mutable {
    // Logged with status 0, then the connection is closed with no response and the composition
    // untouched.
    if (fault && fault->hangUp) {
      entry.replied = Clock::now();
      entry.status = 0;
      self->impl.note([&] { self->impl.log.push_back(entry); });
      return self->close();
    }
    // A fault with a status replaces serve altogether, so the request has no effect on the
    // composition.
    if (fault && fault->status) return self->answer(entry, status(fault->status, fault->body), keep);
    std::vector<detail::Update> ups;
    Reply r;
    {
      std::lock_guard g(self->impl.mu);
      r = self->impl.serve(entry.method, entry.path, body, ups);
    }
    // Subscribers are told before the reply is started, and do not wait for a replyDelay.
    self->impl.push(ups);
    if (fault && fault->replyDelay > Duration::zero()) {
      self->timer.expires_after(fault->replyDelay);
      self->timer.async_wait([self, entry, r, keep](error_code) { self->answer(entry, r, keep); });
      return;
    }
    self->answer(entry, r, keep);
  };
  if (fault && fault->delay > Duration::zero()) {
    timer.expires_after(fault->delay);
    timer.async_wait([fn = std::move(serveNow)](error_code) mutable { fn(); });
  } else {
    serveNow();
  }
}

void FakeResolume::Impl::HttpSession::answer(LoggedRequest entry, const Reply& r, bool keepAlive) {
  res = {};
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  res.set(http::field::server, "Resolume fake");
  if (!r.type.empty()) res.set(http::field::content_type, r.type);
  res.body() = r.body;
  res.keep_alive(keepAlive);
  // Derives the Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  entry.status = r.status;
  entry.replied = Clock::now();
  // Logged before the write begins, so a client that has its reply can rely on requests()
  // containing the entry. The serial set here is what the write handler captures below.
  impl.note([&] {
    entry.serial = ++impl.serials;
    impl.log.push_back(entry);
  });
  http::async_write(stream, res, [self = shared_from_this(), keepAlive, serial = entry.serial](error_code ec, size_t) {
    const auto written = Clock::now();
    self->impl.note([&] {
      // Searches from the back, where the entry most likely is. If clearLog has removed it
      // meanwhile, the write time is dropped.
      for (auto it = self->impl.log.rbegin(); it != self->impl.log.rend(); ++it)
        if (it->serial == serial) {
          it->written = written;
          break;
        }
    });
    if (ec || !keepAlive) return self->close();
    self->read();
  });
}

// The first matching fault in the order of adding wins. times counts down to 0, at which the fault
// is spent: 2 matches two requests. A negative count does not change and so has no limit. An empty
// method matches any.
std::optional<Fault> FakeResolume::Impl::matchFault(const std::string& method, const std::string& path) {
  std::lock_guard g(mu);
  std::string p = path.substr(0, path.find('?'));
  for (auto& f : faults) {
    if (f.times == 0) continue;
    if (!f.method.empty() && f.method != method) continue;
    bool hit = endsWith(f.path, "*") ? startsWith(p, f.path.substr(0, f.path.size() - 1)) : p == f.path;
    if (!hit) continue;
    if (f.times > 0) f.times--;
    return f;
  }
  return std::nullopt;
}

Reply FakeResolume::Impl::serve(const std::string& method, const std::string& target, const std::string& body,
                                std::vector<detail::Update>& ups) {
  std::string path = target.substr(0, target.find('?'));
  // The leading slash is removed first, so "/composition/layers/2/clips/3" yields five segments
  // with the layer at index 2 and the clip at index 4.
  auto seg = split(path.size() > 1 ? path.substr(1) : "", '/');
  auto is = [&](std::initializer_list<const char*> want) {
    if (seg.size() != want.size()) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (std::string(w) != "*" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };

  if (method == "GET" && is({"product"})) return json(comp.product());
  if (method == "GET" && is({"composition"})) return json(comp.message());
  if (method == "GET" && is({"composition", "clips", "selected"})) {
    // Goes layer by layer, each until its first missing cell, and returns the first clip found
    // selected.
    for (int l = 1; l <= comp.layerCount(); ++l)
      for (int c = 1;; ++c) {
        const Json* cl = comp.cell(l, c);
        if (!cl) break;
        if (cl->contains("selected") && (*cl)["selected"].value("value", false) == true) return json(*cl);
      }
    return status(404, "no clip selected");
  }
  if (seg.size() == 3 && seg[0] == "parameter" && seg[1] == "by-id") {
    int64_t id = 0;
    if (!toInt(seg[2], id)) return status(400, "bad id");
    if (method == "GET") {
      auto p = comp.param(id);
      if (!p) return status(404, "no such parameter");
      return json(Json{{"id", id}, {"value", p->value}});
    }
    if (method == "PUT") {
      // The general status is tested before the one for a single key, so it wins when both are
      // set.
      if (byIdStatus) return status(byIdStatus, "by-id writes refused");
      if (auto p = comp.param(id)) {
        // Takes the text after the last slash: "/composition/layers/1/clips/2/connect" gives
        // "connect". An unknown id skips this and gets its 404 from setById's found flag.
        auto it = byIdStatusOf.find(p->path.substr(p->path.rfind('/') + 1));
        if (it != byIdStatusOf.end()) return status(it->second, "by-id write refused");
      }
      Json b = Json::parse(body, nullptr, false);
      if (!b.is_object() || !b.contains("value")) return status(400, "bad body");
      bool found = false;
      auto u = comp.setById(id, b["value"], found);
      if (!found) return status(404, "no such parameter");
      ups.insert(ups.end(), u.begin(), u.end());
      return noContent();
    }
  }
  if (seg.size() >= 3 && seg[0] == "composition" && seg[1] == "layers") {
    int64_t l = 0;
    if (!toInt(seg[2], l)) return status(400, "bad layer");
    if (seg.size() == 3 && method == "GET") {
      Json layer = comp.layer(static_cast<int>(l));
      if (layer.is_null()) return status(404, "no such layer");
      return json(layer);
    }
    int64_t c = 0;
    if (seg.size() < 5 || seg[3] != "clips" || !toInt(seg[4], c)) return status(404, "not found");
    int li = static_cast<int>(l), ci = static_cast<int>(c);
    // The branches below rely on this check when they use the cell.
    if (!comp.cell(li, ci)) return status(404, "no such clip");
    std::string action = seg.size() > 5 ? seg[5] : "";
    if (seg.size() == 5 && method == "GET") {
      auto pit = pending.find({li, ci});
      // With a takeAfter of 2, the first GET leaves 1 and returns the old clip; the second reaches
      // 0, puts the new clip in and returns it. Reads of the layer or the whole composition do not
      // count.
      if (pit != pending.end() && --pit->second.readsLeft <= 0) {
        auto u = comp.replaceCell(li, ci, std::move(pit->second.clip));
        ups.insert(ups.end(), u.begin(), u.end());
        pending.erase(pit);
      }
      return json(*comp.cell(li, ci));
    }
    if (seg.size() == 5 && method == "PUT") {
      Json b = Json::parse(body, nullptr, false);
      if (!b.is_object()) return status(400, "bad body");
      auto u = comp.putClip(li, ci, b);
      ups.insert(ups.end(), u.begin(), u.end());
      return noContent();
    }
    if (seg.size() == 6 && method == "GET" && action == "thumbnail") return Reply{200, fakeThumbnail(), "image/png"};
    if (seg.size() == 6 && method == "POST" && (action == "open" || action == "openfile")) {
      // Just "open" is refused; "openfile" still works.
      if (action == "open" && oldOpen) return status(405, "method not allowed");
      if (!startsWith(body, "file://")) return status(400, "not a file address");
      if (refuseEncoded && body.find('%') != std::string::npos) return status(400, "cannot open");
      // Answers as if it had worked but changes nothing, so a client has to look at the cell to
      // notice.
      if (ignoreOpens) return noContent();
      std::string file = uriToPath(body);
      // The lookup uses the decoded path with its final slashes, so cannotOpen must be given
      // "C:\Media\a b.mov" and not the file address.
      Json clip = comp.makeClip(Json{{"path", file}, {"exists", cannotOpen.count(file) == 0}});
      // Like Resolume, loading a file selects its clip.
      clip["selected"]["value"] = true;
      // Cells count from 1, so 0, 0 names none of them. The new clip carries its own selected
      // flag, set above before it enters the composition.
      auto sel = comp.select(0, 0);
      ups.insert(ups.end(), sel.begin(), sel.end());
      if (takeAfter > 0) {
        // Another open of the same cell before this clip is taken replaces it and starts the count
        // again.
        pending[{li, ci}] = Pending{std::move(clip), takeAfter};
      } else {
        auto u = comp.replaceCell(li, ci, std::move(clip));
        ups.insert(ups.end(), u.begin(), u.end());
      }
      return noContent();
    }
    if (seg.size() == 6 && method == "POST" && action == "select") {
      auto u = comp.select(li, ci);
      ups.insert(ups.end(), u.begin(), u.end());
      return noContent();
    }
    if (seg.size() == 6 && method == "POST" && action == "clear") {
      if (ignoreClears) return noContent();
      // Drops a clip still waiting for its reads; otherwise a later GET would put it into the
      // cleared cell.
      pending.erase({li, ci});
      auto u = comp.replaceCell(li, ci, comp.emptyClip());
      ups.insert(ups.end(), u.begin(), u.end());
      return noContent();
    }
    if (seg.size() == 8 && method == "POST" && action == "effects" && seg[7] == "add") {
      const std::string& group = seg[6];
      std::string prefix = "effect:///" + group + "/";
      if (!startsWith(body, prefix)) return status(400, "bad effect address");
      if (!comp.addEffect(li, ci, group, percentDecode(body.substr(prefix.size()))))
        return status(404, "no such part");
      return noContent();
    }
  }
  return status(404, "not found");
}

std::string FakeResolume::Impl::subscribeReply(const std::string& key, WsSession& s) {
  std::lock_guard g(mu);
  const std::string byId = "/parameter/by-id/";
  if (startsWith(key, byId)) {
    int64_t id = 0;
    // A malformed number and an unknown id get the same error reply.
    auto p = toInt(key.substr(byId.size()), id) ? comp.param(id) : std::nullopt;
    if (!p) return Json{{"error", "parameter not found"}, {"path", key}}.dump();
    s.ids.insert(id);
    return Json{{"type", "parameter_subscribed"}, {"id", id}, {"path", key}, {"value", p->value}}.dump();
  }
  // An empty string makes the session send nothing. Subscriptions by id, handled above, still
  // work.
  if (ignorePathSubs) return "";
  // "/composition/layers/L/clips/C/<rest>"
  auto seg = split(key, '/');
  int64_t l = 0, c = 0;
  // The key starts with a slash, so segment 0 is empty and "composition" is segment 1. The
  // parameter's own path begins at index 6, hence at least 7 segments.
  if (seg.size() < 7 || seg[1] != "composition" || seg[2] != "layers" || !toInt(seg[3], l) || seg[4] != "clips" ||
      !toInt(seg[5], c))
    return Json{{"error", "invalid path"}, {"path", key}}.dump();
  std::vector<std::string> rest(seg.begin() + 6, seg.end());
  std::string rel = join(rest, "/");
  // The address ends in "connect", but the lookup inside the clip uses "connected".
  if (rel == "connect") rel = "connected";
  int64_t id = comp.paramID(static_cast<int>(l), static_cast<int>(c), rel);
  auto p = id ? comp.param(id) : std::nullopt;
  if (!p) return Json{{"error", "parameter not found"}, {"path", key}}.dump();
  // Stores the parameter's own address and not the client's key, because push compares with the
  // path in the update.
  s.paths.insert(p->path);
  return Json{{"type", "parameter_subscribed"}, {"id", id}, {"path", key}, {"value", p->value}}.dump();
}

void FakeResolume::Impl::push(const std::vector<detail::Update>& ups) {
  for (const auto& u : ups) {
    for (const auto& s : std::vector<std::shared_ptr<WsSession>>(wss.begin(), wss.end())) {
      if (!s->open) continue;
      // A session subscribed to a parameter by both path and id gets one message.
      if (s->paths.count(u.path) || s->ids.count(u.id))
        s->send(Json{{"type", "parameter_update"}, {"id", u.id}, {"path", u.path}, {"value", u.value}}.dump());
    }
  }
}

void FakeResolume::Impl::accept() {
  // A connection accepted just before closeAll can have its handler run afterwards, when the
  // acceptor is gone.
  if (!acceptor) return;
  acceptor->async_accept([this](error_code ec, tcp::socket sock) {
    // Closing the acceptor cancels the wait, which ends the accept loop here.
    if (ec) return;
    auto s = std::make_shared<HttpSession>(*this, std::move(sock));
    https.insert(s);
    s->read();
    accept();
  });
}

// Must run on the io thread. The acceptor goes first so that no connection joins during the
// closing, and the loops use copies because close() erases from the sets.
void FakeResolume::Impl::closeAll() {
  if (acceptor) {
    error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }
  for (auto& s : std::vector<std::shared_ptr<HttpSession>>(https.begin(), https.end())) s->close();
  for (auto& s : std::vector<std::shared_ptr<WsSession>>(wss.begin(), wss.end())) s->close();
}

FakeResolume::FakeResolume(const Json& fixture) : impl_(std::make_unique<Impl>(fixture)) {}

FakeResolume::~FakeResolume() { stop(); }

int FakeResolume::start(const std::string& address, int port) {
  auto& m = *impl_;
  if (!m.thread.joinable()) {
    // stop() leaves the context stopped, and run() would return at once without this.
    m.ioc.restart();
    m.work.emplace(m.ioc.get_executor());
    m.thread = std::thread([&m] { m.ioc.run(); });
  }
  std::promise<int> bound;
  asio::post(m.ioc, [&] {
    try {
      // Port 0 asks for the last port used. On a first start that is 0 too, and the system picks a
      // free one.
      tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port ? port : m.port));
      if (port == 0 && m.port == 0) ep.port(0);
      std::unique_ptr<tcp::acceptor> acc;
      // The socket kept by closePort is already bound to this address, so it needs no more than
      // listen(). For a different address it is released first.
      if (m.held && m.held->local_endpoint() == ep) {
        acc = std::move(m.held);
      } else {
        m.held.reset();
        acc = std::make_unique<tcp::acceptor>(m.ioc);
        acc->open(ep.protocol());
        acc->set_option(asio::socket_base::reuse_address(true));
        acc->bind(ep);
      }
      acc->listen();
      m.port = acc->local_endpoint().port();
      m.acceptor = std::move(acc);
      m.accept();
      bound.set_value(m.port);
    } catch (...) {
      // A failed bind or listen is thrown to the caller of start(); the io thread keeps running,
      // so start() can be tried again.
      bound.set_exception(std::current_exception());
    }
  });
  return bound.get_future().get();
}

// Does nothing when not running, so the destructor may follow an explicit stop. Sessions are
// closed on the io thread before it is ended and joined. The composition, switches and logs
// survive for another start().
void FakeResolume::stop() {
  auto& m = *impl_;
  if (!m.thread.joinable()) return;
  m.onIo([&] {
    m.closeAll();
    m.held.reset();
  });
  m.work.reset();
  m.ioc.stop();
  m.thread.join();
}

int FakeResolume::port() const { return impl_->port; }

Json FakeResolume::clip(int layer, int clip) const {
  std::lock_guard g(impl_->mu);
  const Json* c = impl_->comp.cell(layer, clip);
  // Copied while mu is held, since a request could change the cell once it is released.
  return c ? *c : Json(nullptr);
}

Json FakeResolume::composition() const {
  std::lock_guard g(impl_->mu);
  return impl_->comp.message();
}

int64_t FakeResolume::clipID(int layer, int clip) const {
  std::lock_guard g(impl_->mu);
  const Json* c = impl_->comp.cell(layer, clip);
  return c ? c->value("id", int64_t{0}) : 0;
}

int64_t FakeResolume::paramID(int layer, int clip, const std::string& path) const {
  std::lock_guard g(impl_->mu);
  return impl_->comp.paramID(layer, clip, path);
}

void FakeResolume::setParam(int layer, int clip, const std::string& path, const Json& value) {
  std::vector<detail::Update> ups;
  {
    std::lock_guard g(impl_->mu);
    ups = impl_->comp.setByPath(layer, clip, path, value);
  }
  // mu is released by now: a handler on the io thread may be waiting for it, and waiting for that
  // thread with mu held would deadlock. On return the updates are queued, not necessarily
  // delivered.
  impl_->onIo([&] { impl_->push(ups); });
}

void FakeResolume::setClip(int layer, int clip, const Json& desc) {
  std::vector<detail::Update> ups;
  {
    std::lock_guard g(impl_->mu);
    ups = impl_->comp.replaceCell(layer, clip, impl_->comp.makeClip(desc));
  }
  impl_->onIo([&] { impl_->push(ups); });
}

void FakeResolume::setOldOpen(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->oldOpen = on;
}
void FakeResolume::refuseEncodedURIs(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->refuseEncoded = on;
}
void FakeResolume::cannotOpen(const std::string& path) {
  std::lock_guard g(impl_->mu);
  impl_->cannotOpen.insert(path);
}
// Affects later opens; clips already waiting keep their count. At 0 or below an open takes effect
// at once.
void FakeResolume::takeAfterReads(int n) {
  std::lock_guard g(impl_->mu);
  impl_->takeAfter = n;
}
void FakeResolume::ignoreOpens(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->ignoreOpens = on;
}
void FakeResolume::ignoreClears(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->ignoreClears = on;
}
void FakeResolume::setByIdStatus(int status) {
  std::lock_guard g(impl_->mu);
  impl_->byIdStatus = status;
}
void FakeResolume::failByIdWrites(const std::string& key, int status) {
  std::lock_guard g(impl_->mu);
  impl_->byIdStatusOf[key] = status;
}
void FakeResolume::ignoreParam(const std::string& key) {
  std::lock_guard g(impl_->mu);
  impl_->comp.ignored.insert(key);
}
void FakeResolume::addFault(Fault f) {
  std::lock_guard g(impl_->mu);
  impl_->faults.push_back(std::move(f));
}
void FakeResolume::clearFaults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
}
// Sessions already open stay open; 0 accepts upgrades again.
void FakeResolume::refuseUpgrade(int status) {
  std::lock_guard g(impl_->mu);
  impl_->refuseUpgradeStatus = status;
}
void FakeResolume::ignorePathSubscriptions(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->ignorePathSubs = on;
}

// The port stays open, so clients can reconnect at once.
void FakeResolume::dropSessions() {
  impl_->onIo([&] {
    for (auto& s : std::vector<std::shared_ptr<Impl::WsSession>>(impl_->wss.begin(), impl_->wss.end())) s->close();
  });
}

void FakeResolume::broadcast(const std::string& text) {
  impl_->onIo([&] {
    // Ignores subscriptions. send just queues, so the set does not change during the loop.
    for (auto& s : impl_->wss) s->send(text);
  });
}

void FakeResolume::pushComposition() {
  std::string comp = composition().dump();
  broadcast(comp);
}

void FakeResolume::closePort() {
  impl_->onIo([&] {
    auto& m = *impl_;
    std::optional<tcp::endpoint> was;
    if (m.acceptor) was = m.acceptor->local_endpoint();
    m.closeAll();
    // With no acceptor there is nothing to keep, and a socket held by an earlier call stays as it
    // is.
    if (!was) return;
    auto h = std::make_unique<tcp::acceptor>(m.ioc);
    error_code ec;
    h->open(was->protocol(), ec);
    if (!ec) h->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) h->bind(*was, ec);
    // If rebinding fails, held stays empty and start() binds a new socket.
    if (!ec) m.held = std::move(h);
  });
}

std::vector<LoggedRequest> FakeResolume::requests() const {
  std::lock_guard g(impl_->logMu);
  return impl_->log;
}

std::vector<LoggedRequest> FakeResolume::arrivals() const {
  std::lock_guard g(impl_->logMu);
  return impl_->arrivals;
}

std::vector<WsReceived> FakeResolume::wsReceived() const {
  std::lock_guard g(impl_->logMu);
  return impl_->wsLog;
}

// Worked out from the raw messages in order of arrival, so refused and repeated subscriptions are
// included.
std::vector<std::string> FakeResolume::subscriptions() const {
  std::vector<std::string> out;
  for (const auto& m : wsReceived()) {
    Json j = Json::parse(m.text, nullptr, false);
    if (j.is_object() && j.value("action", "") == "subscribe" && j.contains("parameter") && j["parameter"].is_string())
      out.push_back(j["parameter"].get<std::string>());
  }
  return out;
}

int FakeResolume::upgrades() const {
  std::lock_guard g(impl_->logMu);
  return impl_->upgrades;
}

int FakeResolume::openSessions() const { return impl_->openWs.load(); }

// The upgrade count and the serials run on. A write finishing late thus cannot put its time on an
// entry logged after the clearing.
void FakeResolume::clearLog() {
  std::lock_guard g(impl_->logMu);
  impl_->log.clear();
  impl_->arrivals.clear();
  impl_->wsLog.clear();
}

bool FakeResolume::waitFor(const std::function<bool()>& pred, Duration limit) const {
  auto until = Clock::now() + limit;
  std::unique_lock lk(impl_->logMu);
  for (;;) {
    // pred usually calls accessors such as requests(), which take logMu, so it must run unlocked.
    // A change logged between pred and the lock is caught by the next timed check.
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    // Re-checked at least every 20 ms, so conditions on state the fake does not log
    // (a client's counters) are seen too.
    if (impl_->logCv.wait_until(lk, std::min(until, Clock::now() + 20ms)) == std::cv_status::timeout &&
        Clock::now() >= until) {
      lk.unlock();
      // One last try at the deadline. With a limit of 50 ms and no log activity, the checks come
      // at about 0, 20, 40 and 50 ms.
      return pred();
    }
  }
}

}  // namespace cuebolt::fakes
