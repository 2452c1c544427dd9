#pragma once
// Notices when the far end of a connection goes away while a request on it is
// still being answered, so the request's context can end at once: a long poll, an
// event stream or an open file dialog then stops for a page that is gone, instead of
// at its next write. One thread waits on every watched socket (epoll on Linux; a
// poll of the registered sockets a few times a second on Windows).
//
// A connection is registered once (add) and stays registered until it closes
// (remove); each request only arms and disarms it, which takes a lock and no
// system call, so a keep-alive connection pays for the watch once, not per request.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/locks.h"
#include "base/sockets.h"

namespace cuebolt::http {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Starts watching the socket fd for its peer closing or resetting the connection;
  // data the peer sends does not count. 0 when it cannot be watched.
  uint64_t add(sock::Native fd);
  // Cancels ctx once the peer of the registered socket has gone (at once when it has
  // gone already), until disarm().
  void arm(uint64_t token, const Context& ctx);
  void disarm(uint64_t token);
  // Stops watching; call it before the socket is closed (its number may be reused).
  void remove(uint64_t token);

 private:
  struct Entry {
    sock::Native fd;
    bool gone = false;
    std::optional<Context> ctx;  // the request's, while one is armed
  };
  // What the platform's waiting needs (hangup_linux.cpp, hangup_windows.cpp).
  struct Waiter;
  void run();
  // The peer of the socket registered as token has gone: cancels what is armed.
  void markGone(uint64_t token);

  std::unique_ptr<Waiter> waiter_;
  Mutex mu_;
  uint64_t next_ CUEBOLT_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> entries_ CUEBOLT_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace cuebolt::http
