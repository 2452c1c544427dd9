#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <fmt/format.h>
#include <io.h>

#include "base/error.h"
#include "base/sockets.h"

namespace cuebolt::sock {

namespace {

std::error_code lastError() { return {WSAGetLastError(), std::system_category()}; }

// Winsock must be started once per process before any socket call; Asio does it for
// its own objects, the calls here may come first.
void startWinsock() {
  static const bool kStarted = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)kStarted;
}

}  // namespace

Native listenTcp(const std::string& address, int port) {
  startWinsock();
  boost::system::error_code bad;
  auto addr = boost::asio::ip::make_address(address, bad);
  if (bad) throw Error("bad listen address " + address);
  boost::asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  // Not inherited: a child program must not hold the node's port open.
  SOCKET s = WSASocketW(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw Error("socket: " + lastError().message());
  // Windows lets a second program bind a port in use when SO_REUSEADDR is set; the
  // exclusive option is what keeps a port the node's own.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  auto fail = [&](const char* what) {
    auto e = lastError();
    ::closesocket(s);
    throw Error(fmt::format("listen tcp {}:{}: {}: {}", address, port, what, e.message()));
  };
  // The any-address of IPv6 takes IPv4 callers too, as on Linux; Windows makes such
  // a socket IPv6-only unless told.
  if (addr.is_v6()) {
    DWORD zero = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (::bind(s, ep.data(), static_cast<int>(ep.size())) != 0) fail("bind");
  if (::listen(s, SOMAXCONN) != 0) fail("listen");
  return s;
}

boost::asio::ip::tcp::endpoint localEndpoint(Native s) {
  boost::asio::ip::tcp::endpoint ep;
  int len = static_cast<int>(ep.capacity());
  if (::getsockname(s, ep.data(), &len) == 0) ep.resize(static_cast<size_t>(len));
  return ep;
}

int localPort(Native s) { return localEndpoint(s).port(); }

Native acceptOne(Native listener, boost::asio::ip::tcp::endpoint& peer, std::error_code& ec) {
  int len = static_cast<int>(peer.capacity());
  SOCKET s = ::accept(listener, peer.data(), &len);
  if (s == INVALID_SOCKET) {
    ec = lastError();
    return kNone;
  }
  peer.resize(static_cast<size_t>(len));
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  setNonBlocking(s);
  ec.clear();
  return s;
}

void setNonBlocking(Native s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
void close(Native s) { ::closesocket(s); }
void shutdownWrite(Native s) { ::shutdown(s, SD_SEND); }
void shutdownBoth(Native s) { ::shutdown(s, SD_BOTH); }

// Windows has no per-call "don't wait": a socket is blocking or not, and its mode
// decides, as a non-blocking socket's does on Linux, where a call without
// MSG_DONTWAIT still fails at once with EAGAIN. The server's sockets are
// non-blocking throughout: a call that would block returns wouldBlock() and the
// caller waits for the socket with its own deadline (a reply's write time-out, a
// body's idle time). Waiting here instead, with no deadline, left a reply to a
// client that stopped reading, or a body that stopped coming, hanging for good.
int64_t sendv(Native s, std::span<const std::string_view> pieces, bool, std::error_code& ec) {
  WSABUF bufs[64];
  DWORD n = 0;
  for (auto p : pieces)
    if (!p.empty() && n < std::size(bufs))
      bufs[n++] = WSABUF{static_cast<ULONG>(p.size()), const_cast<char*>(p.data())};
  DWORD sent = 0;
  if (WSASend(s, bufs, n, &sent, 0, nullptr, nullptr) == 0) return sent;
  ec = lastError();
  return -1;
}

int64_t recv(Native s, char* buf, size_t n, bool, std::error_code& ec) {
  int r = ::recv(s, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  ec = lastError();
  return -1;
}

// TransmitFile on a non-blocking socket would need overlapped I/O; the server copies
// through its own buffer instead.
int64_t sendFile(Native, int, int64_t*, size_t, std::error_code& ec) {
  ec = unsupported();
  return -1;
}

bool waitReady(Native s, bool forWrite, std::optional<Clock::time_point> deadline) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
  WSAPOLLFD p{s, static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  int n = WSAPoll(&p, 1, ms);
  if (n == 0) return false;
  return true;  // ready, or a fault the read or write itself reports
}

bool idleUsable(Native s) {
  u_long pending = 0;
  if (::ioctlsocket(s, FIONREAD, &pending) != 0 || pending > 0) return false;
  // Nothing to read: still open unless the peer closed it (a read would see the end).
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 0;
}

void tune(Native s, bool noDelay, bool keepAlive, int idle, int intvl, int cnt) {
  BOOL one = TRUE;
  if (noDelay) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (!keepAlive) return;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  // The timing as Windows takes it (milliseconds; the probe count is the system's).
  tcp_keepalive ka{1, static_cast<ULONG>(std::max(idle, 1)) * 1000, static_cast<ULONG>(std::max(intvl, 1)) * 1000};
  DWORD got = 0;
  if (idle > 0) WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
  (void)cnt;
}

// Windows has no small per-process limit on sockets and files.
size_t descriptorLimit() { return 0; }

// Windows raises no signal for a write to a closed connection.
void ignoreBrokenPipe() {}

bool wouldBlock(const std::error_code& ec) { return ec.value() == WSAEWOULDBLOCK; }
bool interrupted(const std::error_code& ec) { return ec.value() == WSAEINTR; }
bool acceptAgain(const std::error_code& ec) {
  return ec.value() == WSAEINTR || ec.value() == WSAECONNRESET || ec.value() == WSAECONNABORTED;
}
bool peerGone(const std::error_code& ec) {
  return ec.value() == WSAECONNRESET || ec.value() == WSAECONNABORTED || ec.value() == WSAESHUTDOWN ||
         ec.value() == WSAETIMEDOUT;
}
std::error_code unsupported() { return std::make_error_code(std::errc::operation_not_supported); }

}  // namespace cuebolt::sock
