#include <span>
#include <string_view>

#include "base/sockets.h"
#include "transfer/httpget_impl.h"

namespace cuebolt::transfer {

// Bytes move on through a buffer: Windows has no call that passes them from one
// socket to another inside the kernel.
void releaseSendTo(HttpGet::Impl&) {}

namespace {

void sendAllTo(sock::Native out, const char* p, size_t n, Clock::time_point by) {
  while (n > 0) {
    std::error_code ec;
    const std::string_view piece(p, n);
    int64_t w = sock::sendv(out, std::span<const std::string_view>(&piece, 1), true, ec);
    if (w < 0) {
      if (sock::interrupted(ec)) continue;
      if (sock::wouldBlock(ec)) {
        // A client that takes no bytes before `by` ends the move.
        if (!aio::waitReady(out, true, by)) throw Error("write: i/o timeout").asTimeout();
        continue;
      }
      throw Error("write: " + lowerFirst(ec.message()));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

size_t HttpGet::sendTo(sock::Native out, size_t n, Clock::time_point writeBy) {
  auto& i = *impl_;
  if (i.ended || n == 0) return 0;
  if (i.copyBuf.empty()) i.copyBuf.resize(256 * 1024);
  size_t got = read(i.copyBuf.data(), std::min(n, i.copyBuf.size()));
  sendAllTo(out, i.copyBuf.data(), got, writeBy);
  return got;
}

}  // namespace cuebolt::transfer
