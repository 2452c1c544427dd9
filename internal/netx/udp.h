#pragma once
// The UDP sockets of discovery. A blocking read must end when another task closes
// the socket (the context ends, an interface goes away), which a plain close does
// not guarantee; close() here wakes every read, and the descriptor itself is
// released only when the last owner lets go, so it can never be reused under a
// running read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "netx/ip.h"

namespace cuebolt::netx::udp {

struct Received {
  size_t n = 0;
  IPAddr from;
  uint32_t zone = 0;  // interface index of an IPv6 sender's scope, else 0
  int err = 0;        // errno value of a failed read; 0 on success
  bool closed = false;
};

class Socket {
 public:
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Listens on 0.0.0.0:port, without address reuse, with a 256 KiB receive buffer.
  static std::shared_ptr<Socket> listen4(int port);
  // Bound to ip with a system-chosen port, allowed to broadcast.
  static std::shared_ptr<Socket> sender4(const IPAddr& ip);
  // Bound to [::] with a system-chosen port.
  static std::shared_ptr<Socket> sender6();
  // Listens on [::]:port (shared with other such sockets) and joins group on the
  // interface of index ifindex.
  static std::shared_ptr<Socket> multicast6(const IPAddr& group, int ifindex, int port);

  // Blocks until a datagram arrives or the socket is closed.
  Received recvFrom(char* buf, size_t cap);
  // Sends one datagram; returns 0 or the errno value. Writes give up after 200 ms.
  int sendTo(const IPAddr& ip, uint32_t zone, int port, std::string_view data);
  // Wakes every read and makes later calls fail; safe from any thread.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  Socket(std::intptr_t fd, std::intptr_t wake) : fd_(fd), wake_(wake) {}
  // The socket, and what wakes its reads: an eventfd on Linux, an event on Windows.
  std::intptr_t fd_;
  std::intptr_t wake_;
  std::atomic<bool> closed_{false};
};

// "listen udp 0.0.0.0:40404: bind: Address already in use" style texts: the text of
// an errno value, in the words of the system's C library ("no route to host",
// "permission denied" on every platform).
std::string errText(int err);

}  // namespace cuebolt::netx::udp
