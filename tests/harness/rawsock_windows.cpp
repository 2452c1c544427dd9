/*
 * Does the raw TCP work for tests through Winsock, with s_ holding the SOCKET as an integer. Both
 * constructors go through started(), so Winsock is up before a socket is made. Waits for incoming
 * data and connections use select() with a time limit, and readAll() repeats readSome() against
 * one deadline. setTimeouts() also decides how sendAll() works: the limit it stores in sendLimit_
 * switches that method from plain blocking sends to non-blocking ones.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdexcept>

#include "harness/rawsock.h"

namespace cuebolt::test {

namespace {

// Winsock is started once for the process, before the first socket.
bool started() {
  // The static local runs WSAStartup on the first call only, even with several threads, and keeps
  // the result: a failed start is not tried again.
  static const bool kStarted = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return kStarted;
}

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

SOCKET sk(std::intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

RawSock::RawSock() {
  // The no-inherit flag keeps child processes from holding a copy of the socket, which would leave
  // the connection open after close() here.
  if (started())
    s_ = static_cast<std::intptr_t>(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

RawSock::RawSock(int port, std::string_view bytes) : RawSock() {
  connect(port);
  send(bytes);
}

bool RawSock::connect(int port) {
  sockaddr_in a = loopback("127.0.0.1", port);
  return ::connect(sk(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool RawSock::connectFrom(const char* source, int port) {
  sockaddr_in b = loopback(source, 0);
  if (::bind(sk(s_), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
  return connect(port);
}

bool RawSock::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  return ::send(sk(s_), bytes.data(), static_cast<int>(bytes.size()), 0) > 0;
}

bool RawSock::sendAll(std::string_view bytes) {
  // Without a positive limit from setTimeouts() the socket stays blocking and each send() may wait
  // as long as it needs.
  if (sendLimit_ <= Duration::zero()) {
    for (size_t at = 0; at < bytes.size();) {
      int k = ::send(sk(s_), bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }
  // Under Wine a blocking send() of a large buffer can wait for ever once the far
  // end has closed, whatever SO_SNDTIMEO says: with a limit set, the socket sends
  // without blocking and select() waits for room, at most the limit each time.
  u_long on = 1, off = 0;
  ::ioctlsocket(sk(s_), FIONBIO, &on);
  // Failures leave the loop through ok instead of returning, so the socket is put back into
  // blocking mode on every path.
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size();) {
    int k = ::send(sk(s_), bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (k > 0) {
      at += static_cast<size_t>(k);
      continue;
    }
    // The error code must be read straight after send(), before another Winsock call can replace
    // it. Only WSAEWOULDBLOCK, a full send buffer, is worth waiting for.
    if (k == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
      ok = false;
      break;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(sendLimit_).count();
    // select() overwrites the sets it is given, so they are filled afresh for each wait.
    fd_set room, failed;
    FD_ZERO(&room);
    FD_ZERO(&failed);
    FD_SET(sk(s_), &room);
    FD_SET(sk(s_), &failed);
    // The limit is split into whole seconds and the rest: 1500 ms is 1,500,000 us, which gives 1 s
    // and 500,000 us.
    timeval tv{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
    // A result above zero counts sockets in either set, so the failed set is checked as well. A
    // timeout gives 0 and ends the loop with false.
    ok = ::select(0, nullptr, &room, &failed, &tv) > 0 && !FD_ISSET(sk(s_), &failed);
  }
  ::ioctlsocket(sk(s_), FIONBIO, &off);
  return ok;
}

// A result of 0 means only that the limit passed; the peer's end of stream and errors both give
// -1, which readAll() reports through closed.
int64_t RawSock::readSome(char* buf, size_t n, Duration limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // select() rejects a negative timeval, so a limit already past becomes a poll that returns at
  // once.
  if (us < 0) us = 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sk(s_), &set);
  timeval tv{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
  // Winsock ignores the first argument, which on POSIX would be the highest descriptor plus one.
  int r = ::select(0, &set, nullptr, nullptr, &tv);
  if (r < 0) return -1;
  if (r == 0) return 0;
  int k = ::recv(sk(s_), buf, static_cast<int>(n), 0);
  return k > 0 ? k : -1;
}

std::string RawSock::readAll(Duration limit, bool* closed) {
  std::string out;
  auto until = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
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

void RawSock::setReceiveBuffer(int bytes) {
  ::setsockopt(sk(s_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void RawSock::setTimeouts(Duration limit) {
  sendLimit_ = limit;
  // Winsock takes these two options as a DWORD of milliseconds, not as a timeval.
  DWORD ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  ::setsockopt(sk(s_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(sk(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Ends only the sending side: the peer reads end of stream, while its reply can still be read
// here.
void RawSock::shutdownWrite() { ::shutdown(sk(s_), SD_SEND); }

void RawSock::resetOnClose() {
  linger l{1, 0};
  ::setsockopt(sk(s_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void RawSock::close() {
  // Compared with kNone rather than tested for sign, since a SOCKET is an unsigned handle. Setting
  // kNone afterwards makes a second close() do nothing.
  if (s_ != kNone) ::closesocket(sk(s_));
  s_ = kNone;
}

RawListener::RawListener() {
  if (started())
    s_ = static_cast<std::intptr_t>(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  sockaddr_in a = loopback("127.0.0.1", 0);
  int len = sizeof a;
  // Port 0 lets the system choose a free port; getsockname() then writes the chosen one into a,
  // from which port_ is taken.
  if (s_ == RawSock::kNone || ::bind(sk(s_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(sk(s_), reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(sk(s_), 16) != 0) {
    close();
    throw std::runtime_error("raw listener: cannot listen");
  }
  port_ = ntohs(a.sin_port);
}

// Gives null both when no connection came within the limit and when accepting failed.
std::unique_ptr<RawSock> RawListener::accept(Duration limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  if (us < 0) us = 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sk(s_), &set);
  timeval tv{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return nullptr;
  SOCKET c = ::accept(sk(s_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return nullptr;
  return std::unique_ptr<RawSock>(new RawSock(RawSock::Accepted{}, static_cast<std::intptr_t>(c)));
}

void RawListener::close() {
  if (s_ != RawSock::kNone) ::closesocket(sk(s_));
  s_ = RawSock::kNone;
}

int openHandles() {
  // Counts every handle of the process, not just sockets, so only the change between two calls
  // tells of a leak. A failed query gives -1.
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

}  // namespace cuebolt::test
