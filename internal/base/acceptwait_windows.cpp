#include <winsock2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <optional>

#include "base/acceptwait.h"
#include "base/error.h"

namespace cuebolt::http {

namespace {
// How often the listener is looked at even when its accept event was not seen set:
// under load, Wine loses some of the event's wakes, and a connection then waited for
// its client's whole time limit (10 s in the tests) before it was accepted.
constexpr auto kLookAgain = std::chrono::milliseconds(200);
}  // namespace

struct AcceptWait::Impl {
  boost::asio::ip::tcp::acceptor& acceptor;
  WSAEVENT event = WSA_INVALID_EVENT;
  std::optional<boost::asio::windows::object_handle> handle;
  std::optional<boost::asio::steady_timer> look;  // kLookAgain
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
  impl_->look.emplace(ioc);
}

AcceptWait::~AcceptWait() {
  if (impl_->handle) {
    boost::system::error_code ignored;
    impl_->handle->cancel(ignored);
  }
  if (impl_->look) impl_->look->cancel();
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
  // Whichever of the event and the look comes first calls done and cancels the other.
  // Both run only on the server's io_context, which this object outlives while it runs.
  auto once = std::make_shared<std::function<void(const boost::system::error_code&)>>(std::move(done));
  Impl* impl = impl_.get();
  impl_->look->expires_after(kLookAgain);
  impl_->look->async_wait([impl, once](const boost::system::error_code& ec) {
    if (ec || !*once) return;
    auto d = std::move(*once);
    *once = nullptr;
    boost::system::error_code ignored;
    impl->handle->cancel(ignored);
    d({});
  });
  impl_->handle->async_wait([impl, once](const boost::system::error_code& ec) {
    if (!*once) return;
    auto d = std::move(*once);
    *once = nullptr;
    // An aborted wait may come after this object is gone; the look is cancelled by
    // whoever aborted it.
    if (ec != boost::asio::error::operation_aborted) impl->look->cancel();
    d(ec);
  });
}

void AcceptWait::cancel() {
  boost::system::error_code ignored;
  impl_->handle->cancel(ignored);
  impl_->look->cancel();
}

}  // namespace cuebolt::http
