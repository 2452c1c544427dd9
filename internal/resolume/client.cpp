/*
 * Talks to Resolume's REST API on one of several candidate hosts, one request at a time. The typed
 * calls at the end build a path and go through request, which waits for its turn, keeps a pause
 * after the previous request and moves to the next host on network failures; once does the
 * exchange on a pooled or new connection. Hosts, current index, switch callback and path map are
 * shared under mu_, while the transport's io_context relies on the queue for exclusive use.
 * Failures leave as NetError, HTTPError or the context's error.
 */
#include "resolume/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>

#include "base/aio.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/text.h"
#include "resolume/uri.h"

namespace cuebolt::resolume {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr Duration kRestDialLimit = 2s;
constexpr Duration kHeaderLimit = 30s;
constexpr Duration kIdleLimit = 20s;
constexpr size_t kMaxIdle = 2;
// 256 × 1048576 = 268435456 bytes, or 256 MiB, for one reply body.
constexpr uint64_t kMaxBody = 256ull << 20;

// A colon in the host means an IPv6 literal, which needs brackets to set it apart from the port:
// ::1 with 8080 becomes [::1]:8080. A host that already starts with a bracket is left alone.
bool needsBrackets(const std::string& host) {
  return host.find(':') != std::string::npos && !(host.size() > 0 && host[0] == '[');
}

// Connects to host:port before the deadline; throws NetError("dial") or the
// context's error. A common failure is worded wholly in the pages' language;
// any other keeps the system's words, after `what` when one is given.
std::unique_ptr<tcp::socket> dial(asio::io_context& ioc, const Context& ctx, const std::string& host, int port,
                                  Clock::time_point deadline, std::optional<aio::KeepAlive> keepAlive,
                                  const std::string& what = "") {
  auto s = std::make_unique<tcp::socket>(ioc);
  auto d = aio::dial(ioc, ctx, *s, host, static_cast<unsigned short>(port), deadline, {{}, {keepAlive, false}});
  // Asked before the result, since a canceled dial also ends with an error code and must not be
  // reported as a network failure.
  if (ctx.done()) throw ctx.err();
  if (d.ok()) return s;
  const bool timedOut = d.result.timedOut || d.result.ec == asio::error::timed_out;
  if (auto said = aio::commonNetFailure(aio::NetStep::Connect, "Resolume ở " + authority(host, port), d.result.ec,
                                        d.result.timedOut))
    throw NetError("dial", *said, timedOut);
  throw NetError("dial", (what.empty() ? "" : what + ": ") + "dial tcp " + authority(host, port) + ": " +
                             aio::netErrorText(d.result.ec));
}

}  // namespace

std::string authority(const std::string& host, int port) {
  return (needsBrackets(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string baseUrl(const std::string& host, int port) { return "http://" + authority(host, port) + "/api/v1"; }

// Opens a TCP connection and closes it again without any HTTP, so true says only that something
// accepts connections there. A canceled context gives false as well, which is why callers look at
// ctx themselves.
bool reachable(const Context& ctx, const std::string& host, int port, Duration limit) {
  asio::io_context ioc;
  try {
    auto s = dial(ioc, ctx, host, port, Clock::now() + limit, std::nullopt);
    error_code ec;
    s->close(ec);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string Product::string() const {
  if (name.empty()) return "Resolume";
  return name + " " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

// The HTTP transport: one io_context used by the request holder only (one request
// is in flight per client), and at most two idle keep-alive connections.
struct Client::Transport {
  asio::io_context ioc;
  Mutex mu;
  struct Idle {
    std::string key;
    std::unique_ptr<tcp::socket> s;
    Clock::time_point since;
  };
  std::deque<Idle> idle CUEBOLT_GUARDED_BY(mu);

  // One pass does two jobs: it closes connections of any host idle for longer than kIdleLimit, and
  // takes the first usable one for key. A match that is no longer usable is closed and the search
  // goes on; null means the caller has to dial.
  std::unique_ptr<tcp::socket> take(const std::string& key) {
    MutexLock g(mu);
    auto now = Clock::now();
    std::unique_ptr<tcp::socket> got;
    for (auto it = idle.begin(); it != idle.end();) {
      bool old = now - it->since > kIdleLimit;
      if (old || (!got && it->key == key)) {
        if (!old && aio::idleUsable(it->s->native_handle()))
          got = std::move(it->s);
        else
          closeStream(*it->s);
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    return got;
  }

  // The limit counts all hosts together. New entries go to the back, so with two stored a third
  // closes the one that was put in first.
  void put(const std::string& key, std::unique_ptr<tcp::socket> s) {
    MutexLock g(mu);
    idle.push_back(Idle{key, std::move(s), Clock::now()});
    while (idle.size() > kMaxIdle) {
      closeStream(*idle.front().s);
      idle.pop_front();
    }
  }

  void closeAll() {
    MutexLock g(mu);
    for (auto& i : idle) closeStream(*i.s);
    idle.clear();
  }

  static void closeStream(tcp::socket& s) {
    error_code ec;
    s.close(ec);
  }
};

Client::Client(const std::string& host, int port)
    : hosts_{host}, port_(port), hc_(std::make_unique<Transport>()), stats_(std::make_unique<resolume::Stats>()) {}

// Defaulted here because unique_ptr can delete Transport only where its definition is known.
Client::~Client() = default;

void Client::setTargets(std::vector<std::string> hosts, int port) {
  std::vector<std::string> clean;
  for (auto& h : hosts) {
    std::string t = trimSpace(h);
    if (t.empty() || std::find(clean.begin(), clean.end(), t) != clean.end()) continue;
    clean.push_back(std::move(t));
  }
  if (clean.empty()) clean.push_back("127.0.0.1");
  {
    WriterLock g(mu_);
    // An unchanged list returns before cur_ is reset, so setting the same targets again keeps the
    // host that a failover chose.
    if (port == port_ && clean == hosts_) return;
    hosts_ = std::move(clean);
    port_ = port;
    cur_ = 0;
  }
  closeIdle();
}

void Client::onSwitch(SwitchFn fn) {
  WriterLock g(mu_);
  onSw_ = std::move(fn);
}

std::pair<std::string, int> Client::target() const {
  ReaderLock g(mu_);
  return {hosts_[cur_], port_};
}

std::pair<std::vector<std::string>, int> Client::hosts() const {
  ReaderLock g(mu_);
  return {hosts_, static_cast<int>(cur_)};
}

// Does nothing for the current index or one past the end, which a list shortened in the meantime
// can cause.
void Client::use(size_t i) {
  std::string oldHost, newHost;
  SwitchFn fn;
  {
    WriterLock g(mu_);
    if (i == cur_ || i >= hosts_.size()) return;
    oldHost = hosts_[cur_];
    newHost = hosts_[i];
    cur_ = i;
    // Copied under the lock but called after it is released, so the callback may use methods such
    // as target() without a deadlock.
    fn = onSw_;
  }
  closeIdle();
  if (fn) fn(oldHost, newHost);
}

void Client::failed(const std::string& host) {
  size_t next;
  {
    ReaderLock g(mu_);
    // Moves on only while host is still the current one; if another call has switched already, a
    // second step would skip a host.
    if (hosts_.size() < 2 || hosts_[cur_] != host) return;
    // Wraps around: with three hosts and cur_ at 2, (2 + 1) % 3 gives 0. The lock ends before use,
    // which takes the same mutex for writing.
    next = (cur_ + 1) % hosts_.size();
  }
  use(next);
}

void Client::closeIdle() { hc_->closeAll(); }

// Probes from the start of the list, not from the current host, so an earlier host that is back
// wins over a later one. A single host is returned unprobed. If none answers, the current target
// stays; three silent hosts take about 3 × 900 ms = 2.7 s.
std::string Client::check(const Context& ctx) {
  auto [list, cur] = hosts();
  int port = target().second;
  if (list.size() < 2) return list[0];
  for (size_t i = 0; i < list.size(); ++i) {
    if (reachable(ctx, list[i], port, 900ms)) {
      use(i);
      return list[i];
    }
    if (ctx.done()) break;
  }
  return target().first;
}

void Client::setPathMap(std::vector<std::string> local, std::string remote) {
  WriterLock g(mu_);
  pm_.local = std::move(local);
  pm_.remote = std::move(remote);
}

// Returns a copy, so a conversion works on local and remote paths that belong together, without
// holding mu_.
PathMap Client::map() const {
  ReaderLock g(mu_);
  return pm_;
}

std::string Client::toRemote(std::string_view path) const { return map().toRemote(path); }
std::string Client::toLocal(std::string_view path) const { return map().toLocal(path); }
bool Client::samePath(std::string_view a, std::string_view b) const { return map().samePath(a, b); }
std::string Client::canon(std::string_view path) const { return map().canon(path); }
bool Client::outside(std::string_view path) const { return map().outside(path); }

std::string Client::request(const Context& ctx, const std::string& method, const std::string& path,
                       const std::string& contentType, const std::string& body, Duration limit) {
  if (!queue_.acquire(ctx)) throw ctx.err();
  // Holds the turn until request returns or throws. It is made only after acquire succeeded, as a
  // failed wait has no turn to give back.
  Gate::Slot slot(&queue_);
  Clock::time_point next;
  {
    MutexLock g(gapMu_);
    // The pause runs from the end of the last request, not its start: with a gap of 50 ms, say,
    // and an end 20 ms ago, 30 ms are slept.
    next = last_ + gap;
  }
  auto now = Clock::now();
  if (next > now && !ctx.sleep(next - now)) throw ctx.err();

  size_t n = hosts().first.size();
  std::string reply;
  std::exception_ptr err;
  // One attempt for each host known at the start. target() is read again each time, because
  // failed() may have moved it.
  for (size_t attempt = 0; attempt < n; ++attempt) {
    auto [host, port] = target();
    err = nullptr;
    try {
      // With another host to turn to, a changing request first probes the port, so a dead host is
      // noticed before anything is sent.
      if (n >= 2 && method != "GET" && !reachable(ctx, host, port, 800ms)) throw unreachableError();
      reply = once(ctx, host, port, method, path, body, contentType, limit);
    } catch (...) {
      err = std::current_exception();
    }
    // An HTTP error status is an answer from a living host, so it does not switch hosts; neither
    // does a cancel.
    if (!err || !netErr(err) || ctx.done()) break;
    failed(host);
    // If the dial failed, nothing was sent and the next host may get the request. After any later
    // failure a POST or PUT may already have taken effect, so it is not repeated; the switch then
    // serves the next request.
    if (method != "GET" && !dialErr(err)) break;
  }
  {
    MutexLock g(gapMu_);
    // Set after failures too, so the pause also holds between failing requests.
    last_ = Clock::now();
  }
  if (err) std::rethrow_exception(err);
  return reply;
}

std::string Client::once(const Context& ctx, const std::string& host, int port, const std::string& method,
                         const std::string& path, const std::string& body, const std::string& contentType,
                         Duration limit) {
  auto start = Clock::now();
  auto deadline = start + limit;
  const std::string key = authority(host, port);
  const std::string what = method + " " + baseUrl(host, port) + path;

  http::request<http::string_body> req{http::string_to_verb(method), "/api/v1" + path, 11};
  req.set(http::field::host, key);
  req.set(http::field::accept, "application/json");
  if (!body.empty()) {
    req.set(http::field::content_type, contentType);
    req.body() = body;
  }
  req.prepare_payload();

  auto& st = *stats_;
  st.inFlight++;
  // Its destructor does the counting, so each way out of once, by return or by throw, is counted
  // exactly once. bytes stays 0 unless a reply was read.
  struct Count {
    resolume::Stats& st;
    Clock::time_point start;
    uint64_t bytes = 0;
    ~Count() {
      st.inFlight--;
      st.requests++;
      st.bytes += static_cast<int64_t>(bytes);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      st.lastMs = ms;
      int64_t prev = st.maxMs.load();
      // A failed exchange loads the current maximum into prev, so the loop ends when ms is stored
      // or a value at least as large is found.
      while (ms > prev && !st.maxMs.compare_exchange_weak(prev, ms)) {
      }
    }
  } count{st, start};

  auto& ioc = hc_->ioc;
  // A failure while talking to Resolume: the common ones wholly in the pages'
  // language, any other after what was asked.
  auto netFail = [&](const std::string& op, const aio::Result& r, const char* timeoutText) {
    st.errors++;
    if (auto said = aio::commonNetFailure(aio::NetStep::Talk, "Resolume ở " + authority(host, port), r.ec, r.timedOut))
      return NetError(op, *said, r.timedOut || r.ec == asio::error::timed_out);
    return NetError(op, what + ": " + (r.timedOut ? timeoutText : aio::netErrorText(r.ec)), r.timedOut);
  };

  // Only round 0 looks in the pool. retryable demands a reused connection, so round 1, on a new
  // one, cannot ask for a third.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<tcp::socket> s = round == 0 ? hc_->take(key) : nullptr;
    bool reused = s != nullptr;
    if (!s) {
      try {
        // The dial gets the smaller of the two times: 2 s out of a 45 s limit, but only 1 s when
        // no more than that is left.
        s = dial(ioc, ctx, host, port, std::min(deadline, Clock::now() + kRestDialLimit), aio::KeepAlive{30s},
                 what);
      } catch (const NetError&) {
        st.errors++;
        throw;
      }
    }
    // Closing the socket makes its pending operation end with an error, which lets runBounded
    // return. The same closure later drops a connection that cannot be pooled.
    auto cancel = [&] {
      error_code ec;
      s->close(ec);
    };
    // A reused connection that the server dropped before answering a GET is retried
    // once on a fresh connection, as nothing of the reply arrived.
    auto retryable = [&](error_code ec, size_t got) {
      return reused && method == "GET" && got == 0 && !ctx.done() &&
             (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
              ec == asio::error::broken_pipe);
    };

    auto r = aio::runBounded(
        ioc, ctx, deadline, [&](auto done) { http::async_write(*s, req, done); }, cancel);
    if (ctx.done()) throw ctx.err();
    if (!r.ok()) {
      if (retryable(r.ec, 0)) continue;
      throw netFail("write", r, "hết thời gian chờ");
    }

    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    r = aio::runBounded(
        ioc, ctx, std::min(deadline, Clock::now() + kHeaderLimit),
        [&](auto done) { http::async_read_header(*s, buf, parser, done); }, cancel);
    if (ctx.done()) throw ctx.err();
    if (!r.ok()) {
      // Counts both the bytes the read reports and those waiting in buf; a single one means the
      // reply had begun.
      if (retryable(r.ec, r.bytes + buf.size())) continue;
      throw netFail("read", r, "hết thời gian chờ phản hồi");
    }
    bool cut = false;
    if (!parser.is_done()) {
      r = aio::runBounded(
          ioc, ctx, deadline, [&](auto done) { http::async_read(*s, buf, parser, done); }, cancel);
      if (ctx.done()) throw ctx.err();
      // A body that outgrows kMaxBody while being read is kept as far as it came. The rest is
      // still on the wire, so the connection is closed below.
      if (r.ec == http::error::body_limit) {
        cut = true;
      } else if (!r.ok()) {
        throw netFail("read", r, "hết thời gian chờ");
      }
    }
    auto res = parser.release();
    std::string replyBody = std::move(res.body());
    if (replyBody.size() > kMaxBody) replyBody.resize(kMaxBody);
    count.bytes = replyBody.size();
    // Pooling needs a reply read to its exact end, as leftover bytes would be taken for the next
    // reply. It comes before the status check because an error status leaves the connection just
    // as usable.
    if (!cut && res.keep_alive() && buf.size() == 0)
      hc_->put(key, std::move(s));
    else
      cancel();

    int status = res.result_int();
    if (status >= 200 && status <= 299) return replyBody;
    if (status >= 500) st.errors++;
    throw HTTPError(status, std::move(replyBody), method + " " + path);
  }
  st.errors++;
  throw NetError("read", what + ": kết nối bị đóng", false);
}

// Rewrites the file paths of the video and audio parts in place, from Resolume's machine to this
// one. A part that is missing, of another shape or without a path is left as it came, and without
// a remote folder nothing is touched.
Json Client::mapIn(Json clip) const {
  PathMap pm = map();
  if (pm.remote.empty() || !clip.is_object()) return clip;
  for (const char* part : {"video", "audio"}) {
    auto t = clip.find(part);
    if (t == clip.end() || !t->is_object()) continue;
    auto fi = t->find("fileinfo");
    if (fi == t->end() || !fi->is_object()) continue;
    auto p = fi->find("path");
    if (p == fi->end() || !p->is_string() || p->get_ref<const std::string&>().empty()) continue;
    *p = pm.toLocal(p->get<std::string>());
  }
  return clip;
}

// Layer 2 and clip 5 give /composition/layers/2/clips/5; once puts /api/v1 in front.
std::string cellPath(int layer, int clip) {
  return "/composition/layers/" + std::to_string(layer) + "/clips/" + std::to_string(clip);
}

resolume::Product Client::product(const Context& ctx) {
  std::string body = request(ctx, "GET", "/product", "", "", 2500ms);
  Json j;
  // JSON exceptions are turned into Error, so callers have one family to catch.
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  resolume::Product p;
  try {
    field(j, "name", p.name);
    field(j, "major", p.major);
    field(j, "minor", p.minor);
    field(j, "micro", p.micro);
    field(j, "revision", p.revision);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  return p;
}

Json Client::readClip(const Context& ctx, int layer, int clip) {
  std::string body = request(ctx, "GET", cellPath(layer, clip), "", "", 8s);
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    throw Error(std::string("JSON clip lỗi: ") + e.what());
  }
  if (!j.is_object()) throw Error("JSON clip lỗi: không phải đối tượng JSON");
  return mapIn(std::move(j));
}

std::string Client::thumbnail(const Context& ctx, int layer, int clip) {
  return request(ctx, "GET", cellPath(layer, clip) + "/thumbnail", "", "", 6s);
}

int64_t Client::selectedClipId(const Context& ctx) {
  std::string body = request(ctx, "GET", "/composition/clips/selected", "", "", 5s);
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  return decimalOf(memberOf(j, "id"));
}

void Client::open(const Context& ctx, int layer, int clip, const std::string& fileURI) {
  std::string base = cellPath(layer, clip) + "/";
  if (oldOpen_) {
    request(ctx, "POST", base + "openfile", "text/plain", fileURI, 45s);
    return;
  }
  try {
    request(ctx, "POST", base + "open", "text/plain", fileURI, 45s);
  } catch (...) {
    auto first = std::current_exception();
    // These statuses mean the server does not offer this call, so the file was not opened. After
    // any other failure, such as a timeout, it may have been, and a second call could open it
    // again.
    if (!isStatus(first, {404, 405, 501})) throw;
    try {
      request(ctx, "POST", base + "openfile", "text/plain", fileURI, 45s);
    } catch (...) {
      // When both calls fail, the error of the first is reported.
      std::rethrow_exception(first);
    }
    // Remembered only once openfile has worked, so later opens go straight to it.
    oldOpen_ = true;
  }
}

void Client::select(const Context& ctx, int layer, int clip) {
  request(ctx, "POST", cellPath(layer, clip) + "/select", "", "", 5s);
}

void Client::putParam(const Context& ctx, int64_t id, const Json& value) {
  // The value is wrapped in an object: 0.5 is sent as {"value":0.5}.
  Json body = Json::object();
  body["value"] = value;
  request(ctx, "PUT", "/parameter/by-id/" + std::to_string(id), "application/json", dumpJSON(body), 5s);
}

void Client::putClip(const Context& ctx, int layer, int clip, const Json& object) {
  request(ctx, "PUT", cellPath(layer, clip), "application/json", dumpJSON(object), 10s);
}

void Client::addEffect(const Context& ctx, int layer, int clip, const std::string& group, const std::string& name) {
  // group goes into the path and the body as given and must already be fit for both; only name is
  // quoted.
  request(ctx, "POST", cellPath(layer, clip) + "/effects/" + group + "/add", "text/plain",
     "effect:///" + group + "/" + resolume::quote(name), 10s);
}

}  // namespace cuebolt::resolume
