#pragma once
// An in-process HTTP server for tests that need a peer: it listens on a chosen
// loopback address (127.0.0.x) and port and serves a handler until destroyed.
#include <atomic>
#include <string>
#include <thread>

#include "base/httpd.h"

namespace cuebolt::test {

class Served {
 public:
  explicit Served(http::Handler h, const std::string& addr = "127.0.0.1", int port = 0,
                  http::ServerOptions o = {})
      : srv_(std::move(h), std::move(o)) {
    auto l = http::Listener::listen(addr, port);
    port_ = l.port();
    t_ = std::thread([this, l = std::move(l)]() mutable {
      try {
        srv_.serve(std::move(l));
      } catch (const Error&) {
      }
    });
  }
  ~Served() {
    srv_.shutdown(2s);
    t_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  int port() const { return port_; }
  http::Server& server() { return srv_; }

 private:
  http::Server srv_;
  int port_ = 0;
  std::thread t_;
};

}  // namespace cuebolt::test
