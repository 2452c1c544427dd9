/*
 * Keeps a websocket session to Resolume open and feeds what it sends into the deck. run owns the
 * io thread and repeats session with growing waits; session connects, starts the subscriber thread
 * and reads messages on its own thread, passing them to handle. handle loads whole compositions or
 * applies single parameter changes, and queues the parameters to subscribe to, which the
 * subscriber sends in small batches. If subscriptions by cell position bring no state replies, the
 * mode timer switches to parameter ids. The helper threads refer to the Session, so they are
 * joined before it goes.
 */
#include "resolume/watcher.h"


#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "base/aio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/sockets.h"
#include "base/text.h"
#include "resolume/client.h"

namespace cuebolt::resolume {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr Duration kSocketDialLimit = 4s;
constexpr Duration kHandshakeLimit = 6s;
constexpr Duration kKeepAlive = 15s;
constexpr int kReadBuffer = 256 * 1024;
// handle takes a whole composition as one message, which can exceed Beast's default limit.
constexpr uint64_t kMaxMessage = 1ull << 30;
constexpr Duration kWriteLimit = 5s;
// With kBatchGap this paces subscriptions: 200 keys go out as 5 batches, with about 300 ms of
// pauses in total.
constexpr size_t kBatch = 40;
constexpr Duration kBatchGap = 60ms;
constexpr Duration kModeAfter = 6s;
constexpr Duration kFirstWait = 2s;
constexpr Duration kLongSession = 60s;
constexpr Duration kUnsupportedWait = 300s;
constexpr Duration kDisabledWait = 3s;

const char* kNoWebsocket = "Resolume này chưa có websocket (cần 7.8 trở lên)";

// Whether a text message decodes as Resolume's message record.
bool decodes(const Json& m) {
  if (!m.is_object()) return false;
  const Json& type = memberOf(m, "type");
  const Json& id = memberOf(m, "id");
  const Json& path = memberOf(m, "path");
  if (!type.is_null() && !type.is_string()) return false;
  if (!id.is_null() && !id.is_number() && !id.is_string()) return false;
  if (!path.is_null() && !path.is_string()) return false;
  return compositionDecodes(m);
}

}  // namespace

std::string clipText(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // n counts bytes, and the ellipsis comes on top of it.
  return text.substr(0, n) + "…";
}

// One websocket connection. Its operations run on the watcher's io_context thread;
// the calling thread waits for each, so one read (session thread) and one write
// (subscriber thread) may be under way at once, as Beast allows.
struct Watcher::Conn : std::enable_shared_from_this<Watcher::Conn> {
  explicit Conn(asio::io_context& ioc) : ioc(ioc), ws(ioc) {}
  asio::io_context& ioc;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;

  // Runs start(done) on the io thread and waits for done(ec).
  template <class Start>
  error_code run(Start&& start) {
    std::promise<error_code> p;
    auto f = p.get_future();
    // The captured references stay valid because the caller blocks until done is called. start
    // must call done exactly once, and run must not be called from the io thread, which would then
    // wait for itself.
    asio::post(ioc, [&] { start([&p](error_code ec) { p.set_value(ec); }); });
    return f.get();
  }

  // Throws Error; a refused upgrade of status 404 or 400 sets refused.
  void connect(const Context& ctx, const std::string& host, int port, bool& refused) {
    // Cancelling closes the socket, which makes a pending connect or handshake fail early.
    auto closer = ctx.onCancel([this] { close(); });
    // Made on the io thread with the stream's own socket: a socket used by one
    // io_context cannot move to another on every system (Windows ties it to the
    // completion port of its first use).
    const std::string where = "dial tcp " + authority(host, port) + ": ";
    tcp::resolver resolver(ioc);
    asio::steady_timer limit(ioc);
    error_code ec = run([&](auto done) {
      // The stream's own expiry covers socket operations but not name lookup, hence a separate
      // timer for the resolver. Both start here, so lookup and connect share the 4 s.
      limit.expires_after(kSocketDialLimit);
      limit.async_wait([&resolver](error_code e) {
        if (!e) resolver.cancel();
      });
      beast::get_lowest_layer(ws).expires_after(kSocketDialLimit);
      resolver.async_resolve(host, std::to_string(port), [this, &limit, done](error_code e, tcp::resolver::results_type eps) {
        if (e) {
          limit.cancel();
          // The limit timer is what cancels the resolver, so an aborted lookup is reported as a
          // timeout.
          return done(e == asio::error::operation_aborted ? error_code(beast::error::timeout) : e);
        }
        beast::get_lowest_layer(ws).async_connect(eps, [this, &limit, done](error_code e, const tcp::endpoint&) {
          limit.cancel();
          if (!e) {
            auto& sock = beast::get_lowest_layer(ws).socket();
            aio::tune(sock.native_handle(), {aio::KeepAlive{kKeepAlive}, false});
            // The larger receive buffer is a wish; the connection goes on if the system refuses
            // it.
            error_code ignored;
            sock.set_option(asio::socket_base::receive_buffer_size(kReadBuffer), ignored);
          }
          done(e);
        });
      });
    });
    // Checked before ec, as after a cancellation ec merely tells of the closed socket.
    if (ctx.done()) throw ctx.err();
    if (auto said = aio::commonNetFailure(aio::NetStep::Connect, "Resolume ở " + authority(host, port), ec,
                                          ec == beast::error::timeout))
      throw Error(*said);
    if (ec) throw Error(where + aio::netErrorText(ec));

    websocket::response_type reply;
    ec = run([&](auto done) {
      beast::get_lowest_layer(ws).expires_after(kHandshakeLimit);
      ws.async_handshake(reply, authority(host, port), "/api/v1", [done](error_code e) { done(e); });
    });
    if (ctx.done()) throw ctx.err();
    if (ec) {
      int status = reply.result_int();
      // The server spoke HTTP but declined the upgrade. session turns refused into the long wait,
      // since retrying soon would bring the same answer.
      if (ec == websocket::error::upgrade_declined && (status == 404 || status == 400)) {
        refused = true;
        throw Error(kNoWebsocket);
      }
      if (auto said = aio::commonNetFailure(aio::NetStep::Talk, "Resolume ở " + authority(host, port), ec,
                                            ec == beast::error::timeout))
        throw Error(*said);
      throw Error("websocket: " + aio::netErrorText(ec));
    }
    run([&](auto done) {
      // The handshake's deadline would otherwise stay armed and cut off a session that is merely
      // quiet.
      beast::get_lowest_layer(ws).expires_never();
      ws.read_message_max(kMaxMessage);
      done(error_code{});
    });
  }

  // One message; false when reading failed (err holds why).
  bool read(std::string& text, bool& isText, error_code& err) {
    err = run([&](auto done) { ws.async_read(buf, [done](error_code e, size_t) { done(e); }); });
    if (err) return false;
    text = beast::buffers_to_string(buf.data());
    // async_read appends to buf, so anything left here would be put in front of the next message.
    buf.consume(buf.size());
    isText = ws.got_text();
    return true;
  }

  // One text message within kWriteLimit; a write that does not finish in time
  // leaves the stream unusable, so the connection is closed.
  bool write(const std::string& text) {
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(ioc, [&] {
      ws.text(true);
      ws.async_write(asio::buffer(text), [&p](error_code e, size_t) { p.set_value(e); });
    });
    if (f.wait_for(kWriteLimit) != std::future_status::ready) {
      close();
      // close makes the write fail, but its handler still uses p and the socket may still read
      // text; both must outlive it, so wait for the handler before returning.
      f.wait();
      return false;
    }
    return !f.get();
  }

  // From any thread: ends pending and later operations.
  void close() {
    // The queued handler holds its own reference, so the stream still exists when it runs. This
    // requires the Conn to be owned by a shared_ptr.
    asio::post(ioc, [self = shared_from_this()] {
      auto& ws = self->ws;
      error_code ec;
      // No websocket close frame is sent; closing the socket directly is what ends a blocked read
      // or write promptly.
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  }
};

// Keys waiting to be sent in the running session, oldest first.
struct Watcher::SubQueue {
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::string> keys CUEBOLT_GUARDED_BY(mu);
  // Set by push and cleared by the subscriber before it drains keys. A push during the drain sets
  // it again, so no key is left waiting; at worst one wake-up finds the queue empty.
  bool sig CUEBOLT_GUARDED_BY(mu) = false;

  void push(const std::vector<std::string>& more) {
    if (more.empty()) return;
    {
      MutexLock g(mu);
      keys.insert(keys.end(), more.begin(), more.end());
      sig = true;
    }
    cv.notify_all();
  }
  std::vector<std::string> take(size_t n) {
    MutexLock g(mu);
    std::vector<std::string> out;
    // Does not wait: an empty result tells the subscriber that the queue is drained.
    while (!keys.empty() && out.size() < n) {
      out.push_back(std::move(keys.front()));
      keys.pop_front();
    }
    return out;
  }
};

struct Watcher::Session {
  // Lives for one connection. compositionSeen and replied are plain bools because the read thread
  // alone uses them; byPosition is atomic because the mode timer changes it.
  explicit Session(Context d) : done(std::move(d)) {}
  Context done;  // cancelled when the session ends: stops the subscriber and the mode timer
  std::shared_ptr<Conn> conn;
  std::shared_ptr<SubQueue> q;
  std::atomic<bool> byPosition{true};
  Mutex sentMu;
  // Keys already queued in this session. It starts empty with each connection, so everything is
  // subscribed again after a reconnect.
  std::set<std::string> sent CUEBOLT_GUARDED_BY(sentMu);
  bool compositionSeen = false;
  bool replied = false;
  std::jthread modeTimer;
};

Watcher::Watcher() = default;
Watcher::~Watcher() = default;

void Watcher::logf(const std::string& line) {
  if (log) log(line);
}

// fn runs with statMu_ held, so it must not call count or stats; logging is done after it returns.
void Watcher::count(const std::function<void(WatchStats&)>& fn) {
  MutexLock g(statMu_);
  fn(stats_);
}

WatchStats Watcher::stats() const {
  WatchStats s;
  {
    MutexLock g(statMu_);
    s = stats_;
  }
  s.live = deck && deck->live();
  return s;
}

// Forces a prompt reconnect. Closing the connection ends the read loop, and wake_ stays set until
// the next nap, so the wait after that session is skipped too. While a connect is still under way
// conn_ is not set, and the flag alone takes effect afterwards.
void Watcher::kick() {
  std::shared_ptr<Conn> conn;
  {
    MutexLock g(mu_);
    conn = conn_;
    wake_ = true;
  }
  if (conn) conn->close();
  unsupported_ = false;
  wakeCv_.notify_all();
}

void Watcher::follow(const std::vector<int64_t>& ids) {
  std::shared_ptr<SubQueue> q;
  {
    MutexLock g(mu_);
    q = q_;
  }
  // Without a running session the ids are dropped, not kept for the next one.
  if (!q) return;
  std::vector<std::string> keys;
  for (int64_t id : ids) keys.push_back(byIDPath(id));
  // Goes past the sent set, so an id followed twice is subscribed twice.
  q->push(keys);
}

bool Watcher::nap(const Context& ctx, Duration d) {
  UniqueLock lk(mu_);
  time->waitFor(ctx, lk.native(), wakeCv_, d, [&]() CUEBOLT_REQUIRES(mu_) { return wake_; });
  // Consumed here, so one kick shortens one nap.
  wake_ = false;
  return !ctx.done();
}

void Watcher::run(const Context& ctx) {
  asio::io_context ioc;
  // Keeps ioc.run from returning while no operation is pending, as between two sessions.
  auto work = asio::make_work_guard(ioc);
  std::jthread io([&] { ioc.run(); });
  // Declared after io, so it is destroyed first. The jthread's destructor joins, and that would
  // not return while the guard still kept the context running.
  struct Stop {
    asio::io_context& ioc;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    ~Stop() {
      work.reset();
      ioc.stop();
    }
  } stop{ioc, work};

  while (!ctx.done()) {
    // The outer loop starts a series with a fresh backoff; the inner loop makes the attempts of
    // that series.
    Duration backoff = kFirstWait;
    for (;;) {
      if (ctx.done()) return;
      if (enabled && !enabled()) {
        if (deck) deck->setLive(false);
        if (!nap(ctx, kDisabledWait)) return;
        break;  // a fresh series
      }
      auto started = time->now();
      std::exception_ptr err = session(ctx, ioc);
      if (deck) deck->setLive(false);
      if (ctx.done()) return;
      // Failures in a row wait 2, 4, 8, 16, 32 and 64 s, then stay at 64 s. A session that lasted
      // over 60 s starts again at 2 s.
      Duration wait = time->now() - started > kLongSession ? kFirstWait : backoff;
      Duration sleep = unsupported_ ? kUnsupportedWait : wait;
      // Logs the first failure of a run, not its repeats. The line reports sleep, so an
      // unsupported Resolume shows 300 s although wait is 2 s.
      if (err && wait == kFirstWait) {
        auto secs = std::chrono::round<std::chrono::seconds>(sleep);
        logf("theo dõi Resolume realtime: " + errorText(err) + " — thử lại sau " + formatDuration(secs));
      }
      if (!nap(ctx, sleep)) return;
      backoff = wait < kLongSession ? wait * 2 : wait;
    }
  }
}

std::exception_ptr Watcher::session(const Context& ctx, asio::io_context& ioc) {
  // Read for each session, so a changed target applies from the next connect.
  auto [host, port] = c->target();
  auto conn = std::make_shared<Conn>(ioc);
  try {
    bool refused = false;
    try {
      conn->connect(ctx, host, port, refused);
    } catch (...) {
      if (refused) unsupported_ = true;
      throw;
    }
  } catch (...) {
    return std::current_exception();
  }
  unsupported_ = false;
  {
    MutexLock g(mu_);
    conn_ = conn;
  }

  // A child context lets the session stop its helper threads without cancelling the caller's
  // context.
  Session s(ctx.child());
  s.conn = conn;
  s.q = std::make_shared<SubQueue>();
  // The closer: the end of the node's context closes the connection, which ends the read.
  auto closer = ctx.onCancel([conn] { conn->close(); });
  {
    MutexLock g(mu_);
    q_ = s.q;
  }
  // Reset before the subscriber starts, because the mode timer judges by the states and subs of
  // this session.
  count([&](WatchStats& st) {
    st = WatchStats{};
    st.since = nowMs();
  });
  std::jthread sub([this, &s] { subscriber(s); });

  std::string text;
  bool isText = false;
  error_code ec;
  while (conn->read(text, isText, ec)) {
    if (isText) handle(s, text);
  }

  {
    MutexLock g(mu_);
    // Taken away first, so follow stops adding keys to a queue that is about to go.
    if (q_ == s.q) q_ = nullptr;
  }
  // Must come before the joins below: the subscriber and the mode timer wait on this context.
  s.done.cancel();
  {
    MutexLock g(mu_);
    conn_ = nullptr;
  }
  // Frees a subscriber that is blocked in a write, which could otherwise hold up the join for
  // kWriteLimit.
  conn->close();
  // Assigning an empty jthread joins the old one. Both threads hold references to s and must have
  // ended before this function returns.
  sub = std::jthread();
  s.modeTimer = std::jthread();
  closer.reset();
  if (ctx.done()) return std::make_exception_ptr(ctx.err());
  if (auto said = aio::commonNetFailure(aio::NetStep::Talk, "Resolume ở " + authority(host, port), ec, false))
    return std::make_exception_ptr(Error(*said));
  return std::make_exception_ptr(Error("websocket: " + aio::netErrorText(ec)));
}

void Watcher::queue(Session& s, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  {
    MutexLock g(s.sentMu);
    for (const auto& k : keys)
      if (!k.empty() && s.sent.insert(k).second) out.push_back(k);
  }
  s.q->push(out);
}

void Watcher::handle(Session& s, const std::string& text) {
  // Parses without exceptions: a broken message is ignored and the session goes on.
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded() || !decodes(m)) return;

  if (memberOf(m, "layers").is_array()) {
    auto t0 = Clock::now();
    deck->load(m, [this](const std::string& p) { return c->toLocal(p); });
    // After the load, so that the deck is not marked live while it still holds the previous
    // composition.
    deck->setLive(true);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    count([&](WatchStats& st) {
      st.compBytes = static_cast<int>(text.size());
      st.compMs = ms;
    });
    if (onLoad) onLoad();
    queue(s, deck->subscriptions(s.byPosition));
    if (!s.compositionSeen) {
      s.compositionSeen = true;
      // Started by the first composition alone, so the mode is judged once per session.
      s.modeTimer = std::jthread([this, &s] { modeTimer(s); });
    }
    return;
  }

  const Json& error = memberOf(m, "error");
  // An empty error text counts as no error.
  if (!error.is_null() && !(error.is_string() && error.get_ref<const std::string&>().empty())) {
    int errors = 0;
    count([&](WatchStats& st) {
      // The first error replaces a reply kept as sample; later replies and errors leave it alone.
      if (st.errors == 0) st.sample = clipText(text, 240);
      errors = ++st.errors;
    });
    if (errors == 1) logf("theo dõi Resolume realtime: Resolume báo lỗi " + clipText(text, 160));
    return;
  }

  std::string type = memberOf(m, "type").is_string() ? memberOf(m, "type").get<std::string>() : "";
  if (!type.empty() && type != "parameter_update" && type != "parameter_subscribed" && type != "parameter_get")
    return;
  const Json& idv = memberOf(m, "id");
  const Json& pathv = memberOf(m, "path");
  if (idv.is_null() && pathv.is_null()) return;
  const Json& value = memberOf(m, "value");
  // Connected states and names arrive as text; other values are of no use to the deck here.
  if (!value.is_string()) return;
  std::string path = pathv.is_string() ? pathv.get<std::string>() : "";

  int64_t id = decimalOf(idv);
  const std::string byId = "/parameter/by-id/";
  // Some messages may name the parameter in the path alone, as in /parameter/by-id/42.
  if (id == 0 && startsWith(path, byId)) id = decimalOf(Json(path.substr(byId.size())));
  std::pair<Change, bool> res{Change{}, false};
  if (id != 0) res = deck->apply(id, value.get<std::string>());
  // The deck did not take the id, or there was none, so the cell is looked up by its position in
  // the path.
  if (!res.second) {
    Place p = placeOf(path);
    if (!p.ok || !(p.rest == "connect" || p.rest == "connected" || p.rest == "name")) return;
    res = deck->applyAt(p.layer, p.clip, p.rest == "name", value.get<std::string>());
    if (!res.second) return;
  }
  const Change& ch = res.first;

  if (type == "parameter_update") {
    count([](WatchStats& st) { st.updates++; });
  } else {
    bool first = false;
    count([&](WatchStats& st) {
      st.replies++;
      // States without names: these replies show the mode timer that subscriptions by position
      // work. Pushed updates are not counted here.
      if (!ch.name) st.states++;
      if (st.sample.empty()) st.sample = clipText(text, 240);
    });
    if (!s.replied) first = s.replied = true;
    if (first) logf("theo dõi Resolume realtime: Resolume đã trả lời (" + clipText(text, 160) + ")");
  }
  // A cell that just got a clip needs its name followed too.
  if (ch.filled) queue(s, {deck->nameKey(ch.layer, ch.clip, s.byPosition)});
  if ((ch.filled || ch.emptied || ch.liveChanged) && onChange) onChange(ch);
}

// Runs on its own thread until the session's context is cancelled or a write fails.
void Watcher::subscriber(Session& s) {
  Mutex pauseMu;
  std::condition_variable pauseCv;
  for (;;) {
    {
      UniqueLock lk(s.q->mu);
      if (!s.done.waitOn(lk.native(), s.q->cv, [&]() CUEBOLT_REQUIRES(s.q->mu) { return s.q->sig; })) return;
      s.q->sig = false;
    }
    for (;;) {
      auto keys = s.q->take(kBatch);
      if (keys.empty()) break;
      for (const auto& k : keys) {
        OJson msg = OJson::object();
        msg["action"] = "subscribe";
        msg["parameter"] = k;
        if (!s.conn->write(dumpJSON(msg))) return;
      }
      // Counted once the whole batch is written, so subs stays 0 until then.
      count([&](WatchStats& st) { st.subs += static_cast<int>(keys.size()); });
      UniqueLock lk(pauseMu);
      // Nothing notifies pauseCv; the wait ends after the gap or when the session is cancelled.
      time->waitFor(s.done, lk.native(), pauseCv, kBatchGap, [] { return false; });
      if (s.done.done()) return;
    }
  }
}

void Watcher::modeTimer(Session& s) {
  Mutex m;
  std::condition_variable cv;
  {
    UniqueLock lk(m);
    time->waitFor(s.done, lk.native(), cv, kModeAfter, [] { return false; });
  }
  if (s.done.done()) return;
  auto st = stats();
  // A state reply proves that positions work, and without a finished batch there is nothing to
  // judge. In both cases the mode stays as it is.
  if (st.states != 0 || st.subs == 0) return;
  bool expected = true;
  if (!s.byPosition.compare_exchange_strong(expected, false)) return;
  count([](WatchStats& w) { w.mode = "id"; });
  logf("theo dõi Resolume realtime: Resolume không trả lời đăng ký theo vị trí ô — theo dõi theo id thông số");
  // byPosition is already false, so compositions loaded from now on also yield id keys.
  queue(s, deck->subscriptions(false));
}

}  // namespace cuebolt::resolume
