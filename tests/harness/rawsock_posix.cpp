/*
 * Gives tests a bare TCP client and listener over POSIX calls, so that they control the exact
 * bytes sent and how the connection ends. A RawSock works on one descriptor, s_, which connecting,
 * sending and reading share until close() gives it up. Reads wait in poll() first, so each has its
 * own time limit, and readAll() repeats readSome() until the time is up or the stream ends.
 * RawListener takes a port the kernel picks and hands out each accepted connection as a RawSock.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "harness/rawsock.h"

namespace cuebolt::test {

namespace {

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

int fd(std::intptr_t s) { return static_cast<int>(s); }

}  // namespace

RawSock::RawSock() : s_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

RawSock::RawSock(int port, std::string_view bytes) : RawSock() {
  connect(port);
  send(bytes);
}

bool RawSock::connect(int port) {
  sockaddr_in a = loopback("127.0.0.1", port);
  return ::connect(fd(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool RawSock::connectFrom(const char* source, int port) {
  sockaddr_in b = loopback(source, 0);
  if (::bind(fd(s_), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
  return connect(port);
}

// Makes one send() call: true means that at least one byte was taken, not all of them. sendAll()
// is the one that loops.
bool RawSock::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  return ::send(fd(s_), bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
}

bool RawSock::sendAll(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test program.
    ssize_t k = ::send(fd(s_), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// Returns the byte count, 0 when the limit passed with nothing to read, or -1 for an error or the
// peer's end of stream. recv()'s own 0 becomes -1 so that it is not taken for a timeout.
int64_t RawSock::readSome(char* buf, size_t n, Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  pollfd p{fd(s_), POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(ms < 0 ? 0 : ms));
  if (r < 0) return -1;
  if (r == 0) return 0;
  ssize_t k = ::recv(fd(s_), buf, n, 0);
  return k > 0 ? k : -1;
}

std::string RawSock::readAll(Duration limit, bool* closed) {
  std::string out;
  auto until = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    // The deadline is fixed once: with a limit of 500 ms and data after 200 ms, the next wait gets
    // at most 300 ms, so a trickling peer cannot stretch the call.
    auto left = until - Clock::now();
    if (left <= Duration::zero()) return out;
    char buf[4096];
    int64_t n = readSome(buf, sizeof buf, left);
    if (n == 0) return out;
    if (n < 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

void RawSock::setReceiveBuffer(int bytes) { ::setsockopt(fd(s_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void RawSock::setTimeouts(Duration limit) {
  sendLimit_ = limit;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd(s_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd(s_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawSock::shutdownWrite() { ::shutdown(fd(s_), SHUT_WR); }

void RawSock::resetOnClose() {
  // Lingering on with zero seconds makes close() drop unsent data and send a reset instead of the
  // normal FIN.
  linger l{1, 0};
  ::setsockopt(fd(s_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void RawSock::close() {
  if (s_ >= 0) ::close(fd(s_));
  s_ = kNone;
}

RawListener::RawListener() : s_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = loopback("127.0.0.1", 0);
  socklen_t len = sizeof a;
  if (s_ < 0 || ::bind(fd(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd(s_), reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd(s_), 16) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is released here.
    close();
    throw std::runtime_error("raw listener: cannot listen");
  }
  port_ = ntohs(a.sin_port);
}

std::unique_ptr<RawSock> RawListener::accept(Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  pollfd p{fd(s_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(ms < 0 ? 0 : ms)) <= 0) return nullptr;
  int c = ::accept4(fd(s_), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::unique_ptr<RawSock>(new RawSock(RawSock::Accepted{}, c));
}

void RawListener::close() {
  if (s_ >= 0) ::close(fd(s_));
  s_ = RawSock::kNone;
}

int openHandles() {
  int n = 0;
  // The iterator's own open directory is counted too, so compare two counts rather than read one
  // as exact.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace cuebolt::test
