#pragma once
// Waits, on an io_context, until a listening socket has a connection to accept. On
// Linux the acceptor's own wait for readability does it; Windows' completion port
// cannot wait for a listener that way (a zero-byte read on it fails at once), so the
// socket's accept event is waited for as an object instead.
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace cuebolt::http {

class AcceptWait {
 public:
  AcceptWait(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor);
  ~AcceptWait();
  AcceptWait(const AcceptWait&) = delete;
  AcceptWait& operator=(const AcceptWait&) = delete;

  // Calls done once a connection waits (or with an error: operation_aborted after
  // cancel()). One wait at a time.
  void asyncWait(std::function<void(const boost::system::error_code&)> done);
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cuebolt::http
