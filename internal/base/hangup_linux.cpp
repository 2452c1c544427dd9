#include "base/hangup.h"
#include "base/locks.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace cuebolt::http {

namespace {
// Token 0 in an event is the wake-up descriptor; watched sockets get 1, 2, ...
constexpr uint64_t kWake = 0;
}  // namespace

struct HangupWatch::Waiter {
  int epfd = -1;
  int wakeFd = -1;
};

HangupWatch::HangupWatch() : waiter_(std::make_unique<Waiter>()) {
  waiter_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  waiter_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (waiter_->epfd < 0 || waiter_->wakeFd < 0) throw Error(std::string("epoll: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWake;
  ::epoll_ctl(waiter_->epfd, EPOLL_CTL_ADD, waiter_->wakeFd, &ev);
  thread_ = std::jthread([this] { run(); });
}

HangupWatch::~HangupWatch() {
  uint64_t one = 1;
  (void)!::write(waiter_->wakeFd, &one, sizeof one);
  thread_ = std::jthread();
  ::close(waiter_->wakeFd);
  ::close(waiter_->epfd);
}

uint64_t HangupWatch::add(sock::Native fd) {
  MutexLock g(mu_);
  uint64_t token = next_++;
  epoll_event ev{};
  // Only the peer's half-close, a hang-up or an error, and each once (edge): bytes
  // of a next request must not wake this, nor a hang-up seen already.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = token;
  if (::epoll_ctl(waiter_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(token, Entry{fd});
  return token;
}

void HangupWatch::remove(uint64_t token) {
  MutexLock g(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  ::epoll_ctl(waiter_->epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void HangupWatch::run() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(waiter_->epfd, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWake) return;
      markGone(token);
    }
  }
}

}  // namespace cuebolt::http
