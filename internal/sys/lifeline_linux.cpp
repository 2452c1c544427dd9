#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "sys/lifeline.h"

namespace cuebolt::sys {

Lifeline::Lifeline() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  read_.reset(p[0]);
  write_ = static_cast<std::uintptr_t>(p[1]);
}

Lifeline::~Lifeline() { ::close(static_cast<int>(write_)); }

bool stdinIsPipe() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool stdinClosed(Duration wait) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  pollfd p{0, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0)));
  if (n <= 0) return false;  // nothing yet, or interrupted: asked again
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Nothing is ever written; bytes that come anyway are dropped, the end is the end.
  char buf[256];
  ssize_t r = ::read(0, buf, sizeof buf);
  return r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace cuebolt::sys
