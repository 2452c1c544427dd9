#pragma once
// Notices when the far end of a connection goes away while a request on it is
// still being answered, so the request's context can end at once: a long poll, an
// event stream or an open file dialog then stops for a page that is gone, instead of
// at its next write. One thread waits on every watched socket with epoll.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace cuebolt::http {

class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Cancels ctx once the peer of the socket fd closes or resets the connection,
  // until the returned token is given to forget(). Data the peer sends does not count.
  uint64_t watch(int fd, const Context& ctx);
  // Stops watching; call it before the socket is closed (its number may be reused).
  void forget(uint64_t token);

 private:
  struct Entry {
    int fd;
    Context ctx;
  };
  void run();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::jthread thread_;
};

}  // namespace cuebolt::http
