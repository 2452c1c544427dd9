/*
 * Finds the window program's socket from the environment and sends it one message over a fresh
 * connection each time. The socket is non-blocking, so connecting and sending wait only in poll,
 * with a time limit on each wait.
 */
#include "sys/window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/process.h"

namespace cuebolt::sys {

std::string windowSocketPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  return std::string(dir) + "/Cuebolt-window.sock";
}

bool sendWindowMessage(std::string_view message) {
  std::string path = windowSocketPath();
  sockaddr_un addr{};
  // A path of exactly the field's size is refused too, because the copy below includes the
  // terminating null.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    // Being writable only means the connection attempt has finished; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Only a program of this same user may be told anything.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return false;
  size_t off = 0;
  while (off < message.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an error here instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(s.get(), message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{s.get(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) != 1) return false;
      continue;
    }
    if (n <= 0) return false;
    // send may take only part of the message, so the loop goes on from the first unsent byte.
    off += static_cast<size_t>(n);
  }
  return true;
}

void closeAppWindow() { sendWindowMessage(kWindowCloseMessage); }

void allowForeground(int /*pid*/) {}

}  // namespace cuebolt::sys
