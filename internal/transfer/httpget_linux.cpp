#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer/httpget_impl.h"

namespace cuebolt::transfer {

void releaseSendTo(HttpGet::Impl& i) {
  for (int& p : i.pipe)
    if (p >= 0) ::close(p);
}

namespace {

[[noreturn]] void writeFailed(const char* what, int err) {
  throw Error(std::string(what) + ": " + std::strerror(err));
}

// Waits until `out` takes more bytes; a client that takes none before `by` ends the
// move.
void awaitWritable(int out, Clock::time_point by) {
  if (!aio::waitReady(out, true, by)) throw Error("write: i/o timeout").asTimeout();
}

void sendAllTo(int out, const char* p, size_t n, Clock::time_point by) {
  while (n > 0) {
    ssize_t w = ::send(out, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        awaitWritable(out, by);
        continue;
      }
      writeFailed("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

size_t HttpGet::sendTo(sock::Native out, size_t n, Clock::time_point writeBy) {
  auto& i = *impl_;
  if (i.ended || n == 0) return 0;
  // Bytes that came with the headers, a body the parser must frame, or a kernel
  // that refused: through a buffer.
  auto copy = [&] {
    if (i.copyBuf.empty()) i.copyBuf.resize(256 * 1024);
    size_t got = read(i.copyBuf.data(), std::min(n, i.copyBuf.size()));
    sendAllTo(out, i.copyBuf.data(), got, writeBy);
    return got;
  };
  if (!i.direct || i.buf.size() > 0 || i.spliceOff) return copy();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, i.remaining));
  if (want == 0) {
    i.ended = true;
    return 0;
  }
  if (i.pipe[0] < 0) {
    if (::pipe2(i.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      i.spliceOff = true;
      return copy();
    }
    // A larger pipe moves more per call; the system's own size when it refuses.
    (void)::fcntl(i.pipe[1], F_SETPIPE_SZ, 1 << 20);
    error_code ec;
    i.sock.native_non_blocking(true, ec);
  }
  if (i.opt.readIdle > Duration::zero()) i.deadline = Clock::now() + i.opt.readIdle;
  const int in = i.sock.native_handle();
  ssize_t got;
  for (;;) {
    got = ::splice(in, nullptr, i.pipe[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) break;
    if (got == 0) {  // the peer closed before the announced length
      i.ended = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits on this object's own loop: the deadline and the Context end the wait
      // (and close the connection).
      auto ec = i.run([&](auto h) { i.sock.async_wait(tcp::socket::wait_read, h); });
      if (ec) i.failTalk("read body", ec);
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      i.spliceOff = true;
      return copy();
    }
    i.failTalk("read body", error_code(errno, boost::system::system_category()));
  }
  i.remaining -= static_cast<uint64_t>(got);
  // Everything taken into the pipe goes out before returning: the pipe is empty
  // between calls.
  size_t left = static_cast<size_t>(got);
  while (left > 0) {
    ssize_t w = ::splice(i.pipe[0], nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (w > 0) {
      left -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitWritable(out, writeBy);
      continue;
    }
    if (w < 0 && errno == EINVAL) {  // `out` takes no spliced bytes: empty the pipe by hand
      i.spliceOff = true;
      if (i.copyBuf.empty()) i.copyBuf.resize(256 * 1024);
      while (left > 0) {
        ssize_t r = ::read(i.pipe[0], i.copyBuf.data(), std::min(left, i.copyBuf.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          i.ended = true;
          writeFailed("write", r < 0 ? errno : EIO);
        }
        sendAllTo(out, i.copyBuf.data(), static_cast<size_t>(r), writeBy);
        left -= static_cast<size_t>(r);
      }
      break;
    }
    i.ended = true;  // bytes stuck in the pipe: nothing more can follow them
    writeFailed("write", w < 0 ? errno : EPIPE);
  }
  return static_cast<size_t>(got);
}

}  // namespace cuebolt::transfer
