#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "netx/udp.h"

namespace cuebolt::netx::udp {

namespace {
constexpr int kRecvBuffer = 256 * 1024;
constexpr DWORD kWriteDeadlineMs = 200;
// SIO_UDP_CONNRESET, which MinGW's headers leave out.
constexpr DWORD kUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

// Winsock is started once per process before the first socket.
void startWinsock() {
  static const bool kStarted = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)kStarted;
}

// The errno value of a Winsock error, so callers test one set of numbers.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEACCES: return EACCES;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAEINVAL: return EINVAL;
    case WSAENOTSOCK: return EBADF;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEINTR: return EINTR;
    default: return EIO;
  }
}

[[noreturn]] void fail(const std::string& what, int wsa, SOCKET fd, WSAEVENT wake) {
  if (fd != INVALID_SOCKET) closesocket(fd);
  if (wake != WSA_INVALID_EVENT) WSACloseEvent(wake);
  throw Error(fmt::format("{}: {}", what, errText(errnoOf(wsa))));
}

struct Fds {
  SOCKET fd = INVALID_SOCKET;
  WSAEVENT wake = WSA_INVALID_EVENT;
};

Fds openFds(int family, const std::string& what) {
  startWinsock();
  Fds f;
  // Not inherited by child processes.
  f.fd = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (f.fd == INVALID_SOCKET) fail(what + ": socket", WSAGetLastError(), INVALID_SOCKET, WSA_INVALID_EVENT);
  f.wake = WSACreateEvent();
  if (f.wake == WSA_INVALID_EVENT) fail(what + ": event", WSAGetLastError(), f.fd, WSA_INVALID_EVENT);
  // A datagram sent to a port nobody listens on makes the next read fail with
  // "connection reset" on Windows; discovery wants the reads to go on.
  BOOL no = FALSE;
  DWORD got = 0;
  WSAIoctl(f.fd, kUdpConnReset, &no, sizeof no, nullptr, 0, &got, nullptr, nullptr);
  return f;
}

void setInt(const Fds& f, int level, int opt, int v, const std::string& what) {
  if (setsockopt(f.fd, level, opt, reinterpret_cast<const char*>(&v), sizeof v) != 0)
    fail(what, WSAGetLastError(), f.fd, f.wake);
}

// Reads wait on the event, which tells of data and is set by close().
void ready(const Fds& f, const std::string& what) {
  if (WSAEventSelect(f.fd, f.wake, FD_READ) != 0) fail(what + ": event", WSAGetLastError(), f.fd, f.wake);
}

sockaddr_in addr4(const IPAddr& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (auto a = ip.to4()) std::memcpy(&sa.sin_addr, a->bytes(), 4);
  return sa;
}

sockaddr_in6 addr6(const IPAddr& ip, uint32_t zone, int port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  if (ip.size() == 16) std::memcpy(sa.sin6_addr.s6_addr, ip.bytes(), 16);
  sa.sin6_scope_id = zone;
  return sa;
}

void bindTo(const Fds& f, const void* sa, int len, const std::string& what) {
  if (bind(f.fd, static_cast<const sockaddr*>(sa), len) != 0) fail(what + ": bind", WSAGetLastError(), f.fd, f.wake);
}

}  // namespace

// The C library of Windows has no text for the network errno values: the words
// are the ones POSIX systems use, which callers and logs expect.
std::string errText(int err) {
  switch (err) {
    case EHOSTUNREACH: return "no route to host";
    case ENETUNREACH: return "network is unreachable";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case EMSGSIZE: return "message too long";
    case ENOBUFS: return "no buffer space available";
    case EWOULDBLOCK: return "resource temporarily unavailable";
    case ETIMEDOUT: return "connection timed out";
    case ECONNRESET: return "connection reset by peer";
    case EINVAL: return "invalid argument";
    case EBADF: return "bad file descriptor";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    default: return std::strerror(err);
  }
}

Socket::~Socket() {
  closesocket(static_cast<SOCKET>(fd_));
  WSACloseEvent(reinterpret_cast<WSAEVENT>(wake_));
}

std::shared_ptr<Socket> Socket::listen4(int port) {
  std::string what = fmt::format("listen udp 0.0.0.0:{}", port);
  Fds f = openFds(AF_INET, what);
  // Without SO_EXCLUSIVEADDRUSE another program could take the port over ours.
  setInt(f, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, what + ": setsockopt");
  sockaddr_in sa = addr4(IPAddr::v4(0, 0, 0, 0), port);
  bindTo(f, &sa, sizeof sa, what);
  // A larger buffer rides out bursts of datagrams while a read is handed on.
  int rcv = kRecvBuffer;
  setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcv), sizeof rcv);
  ready(f, what);
  return std::shared_ptr<Socket>(new Socket(static_cast<std::intptr_t>(f.fd), reinterpret_cast<std::intptr_t>(f.wake)));
}

std::shared_ptr<Socket> Socket::sender4(const IPAddr& ip) {
  std::string what = fmt::format("listen udp {}:0", ip.string());
  Fds f = openFds(AF_INET, what);
  setInt(f, SOL_SOCKET, SO_BROADCAST, 1, what + ": setsockopt");
  DWORD ms = kWriteDeadlineMs;
  setsockopt(f.fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in sa = addr4(ip, 0);
  bindTo(f, &sa, sizeof sa, what);
  ready(f, what);
  return std::shared_ptr<Socket>(new Socket(static_cast<std::intptr_t>(f.fd), reinterpret_cast<std::intptr_t>(f.wake)));
}

std::shared_ptr<Socket> Socket::sender6() {
  std::string what = "listen udp [::]:0";
  Fds f = openFds(AF_INET6, what);
  setInt(f, IPPROTO_IPV6, IPV6_V6ONLY, 1, what + ": setsockopt");
  DWORD ms = kWriteDeadlineMs;
  setsockopt(f.fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in6 sa = addr6(IPAddr::fromBytes(in6addr_any.s6_addr, 16), 0, 0);
  bindTo(f, &sa, sizeof sa, what);
  ready(f, what);
  return std::shared_ptr<Socket>(new Socket(static_cast<std::intptr_t>(f.fd), reinterpret_cast<std::intptr_t>(f.wake)));
}

std::shared_ptr<Socket> Socket::multicast6(const IPAddr& group, int ifindex, int port) {
  std::string what = fmt::format("listen udp [{}%{}]:{}", group.string(), ifindex, port);
  Fds f = openFds(AF_INET6, what);
  setInt(f, IPPROTO_IPV6, IPV6_V6ONLY, 1, what + ": setsockopt");
  // One such socket per interface, all on the discovery port: they bind the
  // wildcard address with reuse, so each also takes unicast answers to queries.
  setInt(f, SOL_SOCKET, SO_REUSEADDR, 1, what + ": setsockopt");
  sockaddr_in6 sa = addr6(IPAddr::fromBytes(in6addr_any.s6_addr, 16), 0, port);
  bindTo(f, &sa, sizeof sa, what);
  ipv6_mreq mreq{};
  std::memcpy(mreq.ipv6mr_multiaddr.s6_addr, group.bytes(), 16);
  mreq.ipv6mr_interface = static_cast<ULONG>(ifindex);
  if (setsockopt(f.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, reinterpret_cast<const char*>(&mreq), sizeof mreq) != 0)
    fail(what + ": join group", WSAGetLastError(), f.fd, f.wake);
  ready(f, what);
  return std::shared_ptr<Socket>(new Socket(static_cast<std::intptr_t>(f.fd), reinterpret_cast<std::intptr_t>(f.wake)));
}

Received Socket::recvFrom(char* buf, size_t cap) {
  Received r;
  const SOCKET fd = static_cast<SOCKET>(fd_);
  WSAEVENT wake = reinterpret_cast<WSAEVENT>(wake_);
  for (;;) {
    if (closed_) {
      r.closed = true;
      r.err = EBADF;
      return r;
    }
    // Reset before the read: a datagram that comes after it (Winsock posts a new
    // read event once a read has been made) or a close() sets the event again, so
    // the wait below misses nothing.
    WSAResetEvent(wake);
    if (closed_) continue;
    sockaddr_storage ss{};
    int sl = sizeof ss;
    // The socket does not block (the event selection made it so).
    int got = recvfrom(fd, buf, static_cast<int>(cap), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (got == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAEWOULDBLOCK || e == WSAEINTR) {
        WSAWaitForMultipleEvents(1, &wake, FALSE, WSA_INFINITE, FALSE);
        continue;
      }
      if (e != WSAEMSGSIZE) {
        r.err = errnoOf(e);
        return r;
      }
      got = static_cast<int>(cap);  // the datagram is cut to the buffer, as elsewhere
    }
    r.n = static_cast<size_t>(got);
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      r.from = IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      r.from = IPAddr::fromBytes(in6->sin6_addr.s6_addr, 16);
      r.zone = in6->sin6_scope_id;
    }
    return r;
  }
}

int Socket::sendTo(const IPAddr& ip, uint32_t zone, int port, std::string_view data) {
  if (closed_) return EBADF;
  const SOCKET fd = static_cast<SOCKET>(fd_);
  int n;
  if (auto a = ip.to4()) {
    sockaddr_in sa = addr4(*a, port);
    n = sendto(fd, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa = addr6(ip, zone, port);
    n = sendto(fd, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  return n == SOCKET_ERROR ? errnoOf(WSAGetLastError()) : 0;
}

void Socket::close() {
  if (closed_.exchange(true)) return;
  WSASetEvent(reinterpret_cast<WSAEVENT>(wake_));
}

}  // namespace cuebolt::netx::udp
