#pragma once
// A small HTTP/1.1 server: one thread accepts, one thread serves each connection.
// Header reads are bounded in time and size, idle keep-alive connections are closed
// after a while, bodies and replies stream without time-outs (transfers and event
// streams may run for hours). Shutdown stops accepting, closes idle connections,
// waits a grace period for running requests and then cuts the rest.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/hangup.h"
#include "base/http.h"

namespace cuebolt::http {

struct ServerOptions {
  Duration headerTimeout = 10s;
  Duration idleTimeout = 90s;
  size_t maxHeaderBytes = 65536;
  // Where the server's own complaints go (failed accepts, malformed requests).
  std::function<void(const std::string&)> errorLog;
};

// A listening TCP socket (close-on-exec).
class Listener {
 public:
  // Listens on address ("0.0.0.0", "127.0.0.1", "::") and port (0 = chosen by the
  // system). Throws Error carrying the system's reason.
  static Listener listen(const std::string& address, int port);
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int port() const { return port_; }
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The error serve() ends with after shutdown() was called.
inline constexpr ErrorId ErrServerClosed{"http: Server closed"};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown; then throws Error(ErrServerClosed). Other failures
  // throw their own Error.
  void serve(Listener listener);
  // Stops accepting, closes idle connections and waits up to grace for running
  // requests before cutting them.
  void shutdown(Duration grace);

 private:
  struct Conn;
  void serveConn(std::shared_ptr<Conn> c);
  void reap();

  Handler handler_;
  ServerOptions opts_;
  std::atomic<bool> closing_{false};
  int wakeFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Conn>> conns_;
  CancelScope scope_{Context::background()};
  HangupWatch hangups_;
};

}  // namespace cuebolt::http
