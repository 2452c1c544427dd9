#include "base/hangup.h"

#include <optional>
#include <utility>

namespace cuebolt::http {

void HangupWatch::arm(uint64_t token, const Context& ctx) {
  bool goneAlready = false;
  {
    MutexLock g(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return;
    goneAlready = it->second.gone;
    if (!goneAlready) it->second.ctx = ctx;
  }
  if (goneAlready) ctx.cancel();
}

void HangupWatch::disarm(uint64_t token) {
  MutexLock g(mu_);
  auto it = entries_.find(token);
  if (it != entries_.end()) it->second.ctx.reset();
}

void HangupWatch::markGone(uint64_t token) {
  std::optional<Context> gone;
  {
    // Only while its token is still known: the socket number may already belong to
    // a newer connection.
    MutexLock g(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return;
    it->second.gone = true;
    gone = std::exchange(it->second.ctx, std::nullopt);
  }
  if (gone) gone->cancel();  // outside the lock: cancel callbacks may take a while
}

}  // namespace cuebolt::http
