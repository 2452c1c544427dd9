#include "base/hangup.h"
#include "base/locks.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/error.h"

namespace cuebolt::http {

namespace {
// Token 0 in an event is the wake-up descriptor; watched sockets get 1, 2, ...
constexpr uint64_t kWake = 0;
}  // namespace

HangupWatch::HangupWatch() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0) throw Error(std::string("epoll: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWake;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::jthread([this] { run(); });
}

HangupWatch::~HangupWatch() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_ = std::jthread();
  ::close(wakeFd_);
  ::close(epfd_);
}

uint64_t HangupWatch::add(int fd) {
  MutexLock g(mu_);
  uint64_t token = next_++;
  epoll_event ev{};
  // Only the peer's half-close, a hang-up or an error, and each once (edge): bytes
  // of a next request must not wake this, nor a hang-up seen already.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = token;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(token, Entry{fd});
  return token;
}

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

void HangupWatch::remove(uint64_t token) {
  MutexLock g(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatch::run() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWake) return;
      std::optional<Context> gone;
      {
        // Only while its token is still known: the socket number may already belong
        // to a newer connection.
        MutexLock g(mu_);
        auto it = entries_.find(token);
        if (it == entries_.end()) continue;
        it->second.gone = true;
        gone = std::exchange(it->second.ctx, std::nullopt);
      }
      if (gone) gone->cancel();  // outside the lock: cancel callbacks may take a while
    }
  }
}

}  // namespace cuebolt::http
