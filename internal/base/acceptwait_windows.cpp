#include <winsock2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <optional>

#include "base/acceptwait.h"
#include "base/error.h"

namespace cuebolt::http {

struct AcceptWait::Impl {
  boost::asio::ip::tcp::acceptor& acceptor;
  WSAEVENT event = WSA_INVALID_EVENT;
  std::optional<boost::asio::windows::object_handle> handle;
};

AcceptWait::AcceptWait(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor)
    : impl_(new Impl{acceptor}) {
  impl_->event = WSACreateEvent();
  if (impl_->event == WSA_INVALID_EVENT) throw Error("listen: cannot make the accept event");
  // The event is set while a connection waits; the socket stays non-blocking.
  if (WSAEventSelect(acceptor.native_handle(), impl_->event, FD_ACCEPT) != 0) {
    WSACloseEvent(impl_->event);
    throw Error("listen: cannot watch the listener");
  }
  // The object handle owns the event from here on and closes it.
  impl_->handle.emplace(ioc, impl_->event);
}

AcceptWait::~AcceptWait() {
  if (impl_->handle) {
    boost::system::error_code ignored;
    impl_->handle->cancel(ignored);
  }
}

void AcceptWait::asyncWait(std::function<void(const boost::system::error_code&)> done) {
  // Cleared first: accept() sets it again for a connection still waiting, so none is
  // missed between the caller's last accept and this wait.
  WSAResetEvent(impl_->event);
  WSANETWORKEVENTS seen{};
  WSAEnumNetworkEvents(impl_->acceptor.native_handle(), impl_->event, &seen);
  if (seen.lNetworkEvents & FD_ACCEPT) {
    boost::asio::post(impl_->acceptor.get_executor(), [done = std::move(done)] { done({}); });
    return;
  }
  impl_->handle->async_wait([done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
}

void AcceptWait::cancel() {
  boost::system::error_code ignored;
  impl_->handle->cancel(ignored);
}

}  // namespace cuebolt::http
