#pragma once
// Client connections made with the system's socket calls themselves, for tests that
// need what a library client hides: a request cut off half-way, a client that stops
// reading, a source address of its own, a small receive buffer. And what the test
// process holds, to see that a server gives back its descriptors. One
// implementation per platform (rawsock_posix.cpp, rawsock_windows.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace cuebolt::test {

class RawSock {
 public:
  // A TCP socket not connected yet, so that a test can bind it or size its buffers.
  RawSock();
  // Connected to 127.0.0.1:port, having sent the bytes.
  explicit RawSock(int port, std::string_view bytes = {});
  ~RawSock() { close(); }
  RawSock(const RawSock&) = delete;
  RawSock& operator=(const RawSock&) = delete;

  bool connect(int port);
  // Connects from another loopback address: another client as a server counts them.
  bool connectFrom(const char* source, int port);
  // Sends what the socket takes in one call, never raising a signal; false when it
  // took nothing.
  bool send(std::string_view bytes);
  // Sends every byte; false when the connection failed first.
  bool sendAll(std::string_view bytes);
  // What arrives until the far end closes or the time is up.
  std::string readAll(Duration limit, bool* closed = nullptr);
  // One read of what is there, waiting at most `limit` for something: bytes read, 0
  // when the time passed, -1 when the connection ended or failed.
  int64_t readSome(char* buf, size_t n, Duration limit);
  // Asks for a receive buffer of this size (before connecting).
  void setReceiveBuffer(int bytes);
  // Ends the sending side: the far end reads the end of the stream.
  void shutdownWrite();
  // Bounds each blocking send and receive of the socket to `limit`.
  void setTimeouts(Duration limit);
  // Makes close() a reset (no linger time): the far end reads a failure, not an end.
  void resetOnClose();
  void close();

 private:
  friend class RawListener;
  struct Accepted {};
  RawSock(Accepted, std::intptr_t s) : s_(s) {}

  // The system's socket (a descriptor, or a SOCKET on Windows); the system's
  // headers stay out of the tests that use this one.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t s_ = kNone;
  Duration sendLimit_{};  // setTimeouts' limit; zero: none
};

// A TCP socket listening on 127.0.0.1, made with the system's calls, for tests that
// play a server byte by byte: a peer that sends half an answer, holds a connection
// silent or resets it.
class RawListener {
 public:
  // On a port the system chooses; throws when it cannot listen.
  RawListener();
  ~RawListener() { close(); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  // The next connection, waiting at most `limit` for one; null when none came.
  std::unique_ptr<RawSock> accept(Duration limit);
  void close();

 private:
  std::intptr_t s_ = RawSock::kNone;
  int port_ = 0;
};

// The descriptors (Linux) or handles (Windows) this process holds now.
int openHandles();

}  // namespace cuebolt::test
