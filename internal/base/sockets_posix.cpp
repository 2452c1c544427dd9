/*
 * Wraps the Linux calls for a TCP socket's whole life: listen, accept, transfer, wait and close.
 * Transfers report failure through an error_code built from errno, and the predicates at the end
 * sort those codes. acceptOne gives non-blocking sockets, so a transfer that finds no room or no
 * data fails with EAGAIN, and waitReady is there to pause before the next try. listenTcp throws
 * instead. Sockets are plain descriptors that the caller must close.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <mutex>

#include "base/error.h"
#include "base/sockets.h"

namespace cuebolt::sock {

namespace {
// Call it straight after the failed call: another system call in between could overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }
}  // namespace

Native listenTcp(const std::string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // IPv6 literals contain a colon and IPv4 ones don't, so it picks the family. inet_pton reads
  // numeric addresses only: a host name such as "localhost" ends in the Error.
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw Error("bad listen address " + address);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw Error("bad listen address " + address);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto fail = [&](const char* what) {
    // close() may change errno, so the reason is saved before the descriptor is released.
    int e = errno;
    ::close(fd);
    throw Error(fmt::format("listen tcp {}:{}: {}: {}", address, port, what, std::strerror(e)));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) fail("listen");
  return fd;
}

boost::asio::ip::tcp::endpoint localEndpoint(Native s) {
  boost::asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  // If getsockname fails, the endpoint stays as constructed and localPort gives 0.
  if (::getsockname(s, ep.data(), &len) == 0) ep.resize(len);
  return ep;
}

int localPort(Native s) { return localEndpoint(s).port(); }

Native acceptOne(Native listener, boost::asio::ip::tcp::endpoint& peer, std::error_code& ec) {
  socklen_t len = static_cast<socklen_t>(peer.capacity());
  // Linux doesn't pass the listener's O_NONBLOCK on to accepted sockets, so it is asked for here.
  // Setting close-on-exec in the same call leaves no gap in which another thread's fork and exec
  // could leak the descriptor.
  int fd = ::accept4(listener, peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    ec = lastError();
    return kNone;
  }
  peer.resize(len);
  ec.clear();
  return fd;
}

void setNonBlocking(Native s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
void close(Native s) { ::close(s); }
void shutdownWrite(Native s) { ::shutdown(s, SHUT_WR); }
void shutdownBoth(Native s) { ::shutdown(s, SHUT_RDWR); }

int64_t sendv(Native s, std::span<const std::string_view> pieces, bool dontWait, std::error_code& ec) {
  iovec iov[64];
  size_t n = 0;
  // Empty pieces take no slot, and non-empty ones past the 64th are left out. The returned count
  // covers only the bytes the kernel took, so a caller can tell where to go on.
  for (auto p : pieces)
    if (!p.empty() && n < std::size(iov)) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  ssize_t w = ::sendmsg(s, &m, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  if (w < 0) ec = lastError();
  return w;
}

int64_t recv(Native s, char* buf, size_t n, bool dontWait, std::error_code& ec) {
  ssize_t r = ::recv(s, buf, n, dontWait ? MSG_DONTWAIT : 0);
  if (r < 0) ec = lastError();
  return r;
}

int64_t sendFile(Native s, int fd, int64_t* offset, size_t len, std::error_code& ec) {
  // sendfile advances this copy, so a failure leaves *offset where it was and the caller can carry
  // on from there by other means.
  off_t off = *offset;
  ssize_t n = ::sendfile(s, fd, &off, len);
  if (n < 0) {
    ec = lastError();
    // error_code equality compares the category too: lastError() carries the system category and
    // would not equal unsupported(), which is in the generic one.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) ec = unsupported();
    return -1;
  }
  *offset = off;
  return n;
}

bool waitReady(Native s, bool forWrite, std::optional<Clock::time_point> deadline) {
  // Only an interrupted poll comes round again, with the time left worked out afresh, so signals
  // don't stretch the wait.
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would give 0 and report a
      // time-out too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd pfd{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&pfd, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write itself report the fault
  }
}

bool idleUsable(Native s) {
  char b;
  ssize_t n = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // A peek that returns 0 means the peer has closed, and 1 means unread bytes; only "nothing there
  // yet" leaves the connection usable.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void tune(Native s, bool noDelay, bool keepAlive, int idle, int intvl, int cnt) {
  int one = 1;
  if (noDelay) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!keepAlive) return;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  if (idle > 0) ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  if (intvl > 0) ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  if (cnt > 0) ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

size_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return rl.rlim_cur;
  return 0;
}

void ignoreBrokenPipe() {
  // sendfile(2) has no MSG_NOSIGNAL: a receiver that goes away in the middle of a
  // file would raise SIGPIPE and end the whole process. The write fails with EPIPE
  // instead, like every other send.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool wouldBlock(const std::error_code& ec) { return ec.value() == EAGAIN || ec.value() == EWOULDBLOCK; }
bool interrupted(const std::error_code& ec) { return ec.value() == EINTR; }
bool acceptAgain(const std::error_code& ec) {
  // These concern the one connection being accepted. Running out of descriptors (EMFILE) is not
  // among them, since the next accept would fail the same way.
  return ec.value() == EINTR || ec.value() == ECONNABORTED || ec.value() == EPROTO || ec.value() == EPERM;
}
bool peerGone(const std::error_code& ec) {
  return ec.value() == EPIPE || ec.value() == ECONNRESET || ec.value() == ETIMEDOUT;
}
std::error_code unsupported() { return std::make_error_code(std::errc::operation_not_supported); }

}  // namespace cuebolt::sock
