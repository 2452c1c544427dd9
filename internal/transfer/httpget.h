#pragma once
// One HTTP GET, as the file-bytes download needs it: the connection is bound to a
// local address when one is given, dialled within a time limit, the answer's headers
// awaited within another, and the body read in pieces. The whole exchange ends when
// its Context ends: cancellation closes the socket, and the blocked call throws the
// context's error. Nothing outlives the object, except, when the caller asks for it,
// a connection whose answer was read to its end: it waits a while for the next
// request to the same address (see HttpOptions::reuse).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sockets.h"
#include "transfer/io.h"

namespace cuebolt::transfer {

// Request headers: name -> values.
using Header = std::map<std::string, std::vector<std::string>>;

struct HttpOptions {
  std::string localIP;           // bind the connection to this address (any port); empty = none
  Duration dialTimeout = std::chrono::seconds(5);
  Duration headerTimeout = std::chrono::seconds(20);  // from the sent request to the answer's headers
  Duration keepAlive = std::chrono::seconds(15);
  // The longest wait for the next body bytes; zero: only the Context ends a read.
  Duration readIdle{};
  // Take a kept connection to the same address (and local address) when there is
  // one, and keep this one once its answer has been read to the end. Thousands of
  // small files otherwise pay a connection (and on the origin a thread to serve it)
  // each. A kept connection that turns out to have been closed meanwhile is replaced
  // by a new one before anything of the answer was seen. Only for read(): sendTo()
  // never gives its connection back.
  bool reuse = false;
};

class HttpGet final : public Reader {
 public:
  struct Impl;

  // Connects, sends the request and reads the answer's headers; throws a transport
  // error (a time-out flagged as one) or the context's error.
  HttpGet(const Context& ctx, const std::string& url, const Header& header, const HttpOptions& opt);
  ~HttpGet() override;
  HttpGet(const HttpGet&) = delete;
  HttpGet& operator=(const HttpGet&) = delete;

  int status() const;
  // The first value of a header of the answer, or empty.
  std::string header(const std::string& name) const;
  // Body bytes; 0 at the end of the body, also when the connection ended before the
  // length the answer announced (the caller sees the shortfall by its own count).
  size_t read(char* p, size_t n) override;
  // Whether bytes of the answer are already here, so the next read need not wait for
  // the peer.
  bool bytesWaiting() const;
  // Up to n bytes of the body, for error answers; the wait is bounded by the header
  // time-out.
  std::string readUpTo(size_t n);
  // Moves up to n body bytes on to the socket `out`, as read() would return them:
  // within the kernel (through a pipe) where the system can, else through a buffer. A wait
  // for `out` to take bytes ends at writeBy; a wait for the peer is bounded as for
  // read() and ends with the Context. Returns the count moved, 0 at the end of the
  // body. Throws when either side fails; nothing more can be moved then.
  size_t sendTo(sock::Native out, size_t n, Clock::time_point writeBy);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cuebolt::transfer
