#include "base/hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

uint64_t HangupWatch::watch(int fd, const Context& ctx) {
  std::lock_guard g(mu_);
  uint64_t token = next_++;
  epoll_event ev{};
  // Only the peer's half-close, a hang-up or an error: bytes of a next request
  // must not wake this.
  ev.events = EPOLLRDHUP;
  ev.data.u64 = token;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(token, Entry{fd, ctx});
  return token;
}

void HangupWatch::forget(uint64_t token) {
  std::lock_guard g(mu_);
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
        // The registration goes under the lock, and only while its token is still
        // known: the socket number may already belong to a newer connection.
        std::lock_guard g(mu_);
        auto it = entries_.find(token);
        if (it == entries_.end()) continue;
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        gone = it->second.ctx;
        entries_.erase(it);
      }
      gone->cancel();  // outside the lock: cancel callbacks may take a while
    }
  }
}

}  // namespace cuebolt::http
