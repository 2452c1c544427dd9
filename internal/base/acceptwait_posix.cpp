/*
 * Forwards each wait to the acceptor's own readability wait, which reports a waiting connection
 * but leaves accepting it to the caller.
 */
#include "base/acceptwait.h"

namespace cuebolt::http {

struct AcceptWait::Impl {
  // Borrowed, not owned: the acceptor must outlive this object.
  boost::asio::ip::tcp::acceptor& acceptor;
};

AcceptWait::AcceptWait(boost::asio::io_context&, boost::asio::ip::tcp::acceptor& acceptor)
    : impl_(new Impl{acceptor}) {}

AcceptWait::~AcceptWait() = default;

void AcceptWait::asyncWait(std::function<void(const boost::system::error_code&)> done) {
  impl_->acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                             [done = std::move(done)](const boost::system::error_code& ec) { done(ec); });
}

void AcceptWait::cancel() {
  boost::system::error_code ignored;
  impl_->acceptor.cancel(ignored);
}

}  // namespace cuebolt::http
