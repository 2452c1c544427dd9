/*
 * Opens UDP sockets on Linux, each paired with an eventfd so that a blocked read can be ended from
 * another thread. The factory functions build both descriptors, set options, bind, and only then
 * hand the pair to a Socket; a failure of a required step on the way closes both and throws. Reads
 * poll the two descriptors together, while close() sets a flag and signals the eventfd without
 * closing anything. The descriptors go away in the destructor, so a thread inside a read must hold
 * its own shared_ptr.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "netx/udp.h"

namespace cuebolt::netx::udp {

namespace {
constexpr int kRecvBuffer = 256 * 1024;
// Zero seconds plus 200,000 microseconds, which is 200 ms; only the two sender factories apply it.
constexpr timeval kWriteDeadline{0, 200 * 1000};

// The error number comes in as an argument because the closes here may overwrite errno. A
// descriptor of -1 means it was not opened yet.
[[noreturn]] void fail(const std::string& what, int err, int fd, int wake) {
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
  throw Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Plain numbers with no destructor: until a Socket takes them over, every error exit has to go
// through fail() to release them.
struct Fds {
  int fd = -1;
  int wake = -1;
};

Fds openFds(int family, const std::string& what) {
  Fds f;
  f.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (f.fd < 0) fail(what + ": socket", errno, -1, -1);
  f.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f.wake < 0) fail(what + ": eventfd", errno, f.fd, -1);
  return f;
}

// For options the socket cannot do without: a refusal closes both descriptors and throws, so f
// must not be used afterwards.
void setInt(const Fds& f, int level, int opt, int v, const std::string& what) {
  if (::setsockopt(f.fd, level, opt, &v, sizeof v) != 0) fail(what, errno, f.fd, f.wake);
}

// The port goes in network byte order: 40404 is 0x9DD4, stored as bytes 9D D4. An address with no
// IPv4 form leaves the field at 0.0.0.0.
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
}  // namespace

std::string errText(int err) { return std::strerror(err); }

Socket::~Socket() {
  ::close(static_cast<int>(fd_));
  ::close(static_cast<int>(wake_));
}

std::shared_ptr<Socket> Socket::listen4(int port) {
  std::string what = fmt::format("listen udp 0.0.0.0:{}", port);
  Fds f = openFds(AF_INET, what);
  sockaddr_in sa = addr4(IPAddr::v4(0, 0, 0, 0), port);
  if (::bind(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(what + ": bind", errno, f.fd, f.wake);
  // A larger buffer rides out bursts of datagrams while a read is handed on.
  int rcv = kRecvBuffer;
  ::setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  // The private constructor rules out make_shared. From here the destructor owns both descriptors.
  return std::shared_ptr<Socket>(new Socket(f.fd, f.wake));
}

std::shared_ptr<Socket> Socket::sender4(const IPAddr& ip) {
  std::string what = fmt::format("listen udp {}:0", ip.string());
  Fds f = openFds(AF_INET, what);
  setInt(f, SOL_SOCKET, SO_BROADCAST, 1, what + ": setsockopt");
  ::setsockopt(f.fd, SOL_SOCKET, SO_SNDTIMEO, &kWriteDeadline, sizeof kWriteDeadline);
  sockaddr_in sa = addr4(ip, 0);
  if (::bind(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(what + ": bind", errno, f.fd, f.wake);
  return std::shared_ptr<Socket>(new Socket(f.fd, f.wake));
}

std::shared_ptr<Socket> Socket::sender6() {
  std::string what = "listen udp [::]:0";
  Fds f = openFds(AF_INET6, what);
  setInt(f, IPPROTO_IPV6, IPV6_V6ONLY, 1, what + ": setsockopt");
  ::setsockopt(f.fd, SOL_SOCKET, SO_SNDTIMEO, &kWriteDeadline, sizeof kWriteDeadline);
  sockaddr_in6 sa = addr6(IPAddr::fromBytes(in6addr_any.s6_addr, 16), 0, 0);
  if (::bind(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(what + ": bind", errno, f.fd, f.wake);
  return std::shared_ptr<Socket>(new Socket(f.fd, f.wake));
}

std::shared_ptr<Socket> Socket::multicast6(const IPAddr& group, int ifindex, int port) {
  std::string what = fmt::format("listen udp [{}%{}]:{}", group.string(), ifindex, port);
  Fds f = openFds(AF_INET6, what);
  // Keeps IPv4 out of this socket, so its port does not collide with an IPv4 socket bound to the
  // same number.
  setInt(f, IPPROTO_IPV6, IPV6_V6ONLY, 1, what + ": setsockopt");
  // One such socket per interface, all on the discovery port: they bind the
  // wildcard address with reuse, so each also takes unicast answers to queries.
  setInt(f, SOL_SOCKET, SO_REUSEADDR, 1, what + ": setsockopt");
  sockaddr_in6 sa = addr6(IPAddr::fromBytes(in6addr_any.s6_addr, 16), 0, port);
  if (::bind(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(what + ": bind", errno, f.fd, f.wake);
  // The interface is picked by this membership, not by the bind, whose scope is 0. The copy takes
  // 16 bytes, so group must be an IPv6 address.
  ipv6_mreq mreq{};
  std::memcpy(mreq.ipv6mr_multiaddr.s6_addr, group.bytes(), 16);
  mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
  if (::setsockopt(f.fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0)
    fail(what + ": join group", errno, f.fd, f.wake);
  return std::shared_ptr<Socket>(new Socket(f.fd, f.wake));
}

Received Socket::recvFrom(char* buf, size_t cap) {
  Received r;
  for (;;) {
    if (closed_) {
      r.closed = true;
      r.err = EBADF;
      return r;
    }
    // No timeout is needed, since close() makes the second descriptor readable.
    pollfd p[2] = {{static_cast<int>(fd_), POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      return r;
    }
    // Closing wins over data: a datagram that is already waiting is left unread.
    if (closed_ || (p[1].revents & POLLIN)) {
      r.closed = true;
      r.err = EBADF;
      return r;
    }
    // POLLERR goes on to recvfrom, which fetches the pending socket error and clears it.
    if (!(p[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // MSG_DONTWAIT matters because another reader may have taken the datagram since poll; a
    // blocking call here would no longer hear the wake-up.
    ssize_t got = ::recvfrom(static_cast<int>(fd_), buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      r.err = errno;
      return r;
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
  ssize_t n;
  // The address alone picks the family, so it has to match the family the socket was opened with.
  if (auto a = ip.to4()) {
    sockaddr_in sa = addr4(*a, port);
    n = ::sendto(static_cast<int>(fd_), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa = addr6(ip, zone, port);
    n = ::sendto(static_cast<int>(fd_), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  return n < 0 ? errno : 0;
}

void Socket::close() {
  // The flag is set before the write, so a woken reader finds it true; repeated calls stop here.
  if (closed_.exchange(true)) return;
  // An eventfd takes an 8-byte integer. The counter goes from 0 to 1 and is never read back, so it
  // stays readable and wakes all readers, not just one.
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(static_cast<int>(wake_), &one, sizeof one);
}

}  // namespace cuebolt::netx::udp
