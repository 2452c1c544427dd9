#pragma once
// The HTTP types handlers see, independent of the server library: a request with a
// streaming body and a reply writer that decides framing itself (Content-Length when
// the whole reply is known at the end, chunked once the handler flushes). Handlers
// read like blocking code; each request runs on a thread of its own while it lasts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace cuebolt::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of name, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Thrown by a handler to drop the connection without a reply.
struct AbortHandler {};

// The client stopped taking part: it closed or reset the connection, let its body
// stall or fall under the minimum rate, or stopped reading the reply. Ordinary on a
// network of phones and laptops; not a fault of the node.
inline constexpr ErrorId ErrClientGone{"http: client gone"};

// What a caller is counted as for limits and lock-outs: its IPv4 address (an
// IPv4-mapped IPv6 address counts as the IPv4 one), and for IPv6 its /64, which
// one machine may fill with as many addresses as it likes. Takes "ip", "ip:port"
// or "[ip]:port"; text that is no address is returned as it is.
std::string clientKey(std::string_view remoteAddr);
// The caller's address alone, as addresses are kept: IPv4 (also when it came mapped
// into IPv6), IPv6 without a zone. Takes what clientKey takes.
std::string remoteIP(std::string_view remoteAddr);

class Request {
 public:
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"
  std::string localAddr;   // the address the connection arrived at, same form
  int64_t contentLength = -1;  // -1 when unknown
  // Filled by the router and the guards.
  std::map<std::string, std::string> params;
  std::string role;
  // Ends when the server shuts down or the connection breaks.
  Context ctx = Context::background();
  // When set, the rest of the body must have arrived by then (on top of the
  // server's own idle and rate limits): for a handler that holds something scarce
  // while it reads.
  std::optional<Clock::time_point> bodyDeadline;

  std::string param(const std::string& name) const;
  // First value of a query key, decoded; empty when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // Value of the first cookie of that name, if any.
  std::optional<std::string> cookie(std::string_view name) const;
  std::string host() const { return headers.get("Host"); }

  // Reads up to n body bytes; 0 at the end of the body. Throws Error on a broken
  // connection.
  size_t read(char* buf, size_t n);
  // Reads the body up to limit bytes (no error when more follow).
  std::string readUpTo(size_t limit);

  // Set by the server.
  std::function<size_t(char*, size_t)> bodyReader;
};

// A reply that lasts as long as its client listens (server-sent events), written
// by the server itself once the handler handed it over: no thread waits on it. Its
// bytes go out in the order sent, framed as the reply's body.
class Stream {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  virtual ~Stream() = default;
  // Queues the parts to go out one after the other, all or none, and never waits.
  // False once the stream has ended (client gone, too slow, closed, server
  // stopping). One byte string may be shared by many streams.
  virtual bool send(const std::vector<Bytes>& parts) = 0;
  bool send(std::string bytes) { return send({std::make_shared<const std::string>(std::move(bytes))}); }
  // Ends the stream once what is queued has gone out.
  virtual void close() = 0;
  virtual bool ended() const = 0;
};

struct StreamOptions {
  // Sent every period from the hand-over on, whatever else is sent; none when 0.
  Duration keepAlive{0};
  std::string keepAliveBytes;
  // Called once when the stream ends, whatever ended it; on no lock of the server.
  std::function<void()> onEnd;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status and the headers (once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Body bytes; sends status 200 first when no status was sent.
  virtual void write(std::string_view data) = 0;
  // Pushes what was written to the client now (event streams).
  virtual void flush() = 0;
  virtual bool headerSent() const = 0;
  virtual int status() const = 0;
  // Sends len bytes of an open file from offset, without a user-space copy when the
  // reply has a Content-Length and nothing else is buffered.
  virtual void sendFile(int fd, int64_t offset, int64_t len) = 0;
  // Bounds every later write: one that cannot hand its bytes to the connection
  // before `at` fails (and the connection is dropped). Replies with no deadline
  // (event streams) wait as long as the peer lets them.
  virtual void setWriteDeadline(Clock::time_point at) { (void)at; }
  // Hands the connection over as a long-lived stream: the status and headers set so
  // far go out first, then whatever is sent on the returned stream. The handler
  // writes nothing more and may return at once; its thread is free again. nullptr
  // when this writer cannot stream (nothing was sent then). Throws Error 503 when
  // the server holds all the streams it may.
  virtual std::shared_ptr<Stream> stream(StreamOptions opts) {
    (void)opts;
    return nullptr;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Decodes %XX escapes (and "+" as a blank when plusSpace).
std::string percentDecode(std::string_view s, bool plusSpace);
// Parses "a=1&b=2" into key/value pairs in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);
// Splits "host:port" / "[v6]:port"; false when malformed.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
// The reason phrase of a status ("Not Found").
std::string_view statusText(int status);

}  // namespace cuebolt::http
