#pragma once
// The socket calls the server and the clients make beneath Asio, where Asio has no
// word for them (a gathered write without a signal, a peek, a file sent by the
// kernel, keep-alive timing) — one implementation per platform. Calls that fail give
// their reason as an error_code of the system category, compared with the helpers
// below rather than with errno values.
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace cuebolt::sock {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows (what
// an Asio socket's native_handle() converts to).
using Native = boost::asio::detail::socket_type;
inline constexpr Native kNone = static_cast<Native>(-1);

using Clock = std::chrono::steady_clock;

// A listening TCP socket on address and port (0: chosen by the system), not inherited
// by child processes. Throws Error with the step that failed and the system's reason.
Native listenTcp(const std::string& address, int port);
// The port a bound socket has.
int localPort(Native s);
// Takes one waiting connection without blocking; kNone with ec set when there is none
// (wouldBlock) or on failure. The new socket is non-blocking and not inherited.
Native acceptOne(Native listener, boost::asio::ip::tcp::endpoint& peer, std::error_code& ec);
boost::asio::ip::tcp::endpoint localEndpoint(Native s);
void setNonBlocking(Native s);
void close(Native s);
void shutdownWrite(Native s);
void shutdownBoth(Native s);

// Writes the pieces (at most 64) in one call, as far as the socket takes them now (dontWait) or
// blocking; never raises a signal. Bytes written, or -1 with ec set. On a non-blocking
// socket neither call waits: wouldBlock(ec) when there is no room (or nothing to read).
int64_t sendv(Native s, std::span<const std::string_view> pieces, bool dontWait, std::error_code& ec);
// Reads what is there; 0 at the end of the stream, -1 with ec set.
int64_t recv(Native s, char* buf, size_t n, bool dontWait, std::error_code& ec);
// Sends up to len bytes of the open file fd from *offset by the kernel, advancing
// *offset. -1 with ec set; ec == unsupported(): the caller copies them itself.
int64_t sendFile(Native s, int fd, int64_t* offset, size_t len, std::error_code& ec);

// Waits until the socket can be read (or written); false when the deadline passed.
bool waitReady(Native s, bool forWrite, std::optional<Clock::time_point> deadline);
// A kept connection that is still open and has nothing unread.
bool idleUsable(Native s);
// TCP_NODELAY, and keep-alive probes with their timing (a value <= 0: the system's).
void tune(Native s, bool noDelay, bool keepAlive, int keepIdleSecs, int keepIntervalSecs, int keepCount);

// How many sockets and files the process may hold at once; 0 when unbounded or unknown.
size_t descriptorLimit();
// A write to a closed connection fails instead of ending the process.
void ignoreBrokenPipe();

bool wouldBlock(const std::error_code& ec);
bool interrupted(const std::error_code& ec);
// An accept that failed for this one connection only: the next may work.
bool acceptAgain(const std::error_code& ec);
// The far end went away (reset, broken pipe, timed out).
bool peerGone(const std::error_code& ec);
std::error_code unsupported();

}  // namespace cuebolt::sock
