#include <winsock2.h>

#include <atomic>
#include <vector>

#include "base/hangup.h"

namespace cuebolt::http {

// Windows has no edge-triggered "peer hung up" event: the thread polls the registered
// sockets for a hang-up or an error a few times a second. A socket with unread bytes
// (the next request) is readable, not hung up; it is looked at again next round.
namespace {
constexpr int kRoundMs = 200;
}  // namespace

struct HangupWatch::Waiter {
  std::atomic<bool> stop{false};
};

HangupWatch::HangupWatch() : waiter_(std::make_unique<Waiter>()) {
  thread_ = std::jthread([this] { run(); });
}

HangupWatch::~HangupWatch() {
  waiter_->stop = true;
  thread_ = std::jthread();
}

uint64_t HangupWatch::add(sock::Native fd) {
  MutexLock g(mu_);
  uint64_t token = next_++;
  entries_.emplace(token, Entry{fd});
  return token;
}

void HangupWatch::remove(uint64_t token) {
  MutexLock g(mu_);
  entries_.erase(token);
}

void HangupWatch::run() {
  std::vector<WSAPOLLFD> fds;
  std::vector<uint64_t> tokens;
  while (!waiter_->stop) {
    fds.clear();
    tokens.clear();
    {
      MutexLock g(mu_);
      for (auto& [token, e] : entries_) {
        if (e.gone) continue;
        fds.push_back(WSAPOLLFD{e.fd, POLLRDNORM, 0});
        tokens.push_back(token);
      }
    }
    if (fds.empty()) {
      Sleep(kRoundMs);
      continue;
    }
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), kRoundMs);
    bool onlyData = n > 0;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      // A socket closed since the list was made reports POLLNVAL; its token is gone.
      if (fds[i].revents & (POLLHUP | POLLERR)) {
        markGone(tokens[i]);
        onlyData = false;
      }
    }
    // Readable sockets answer at once every round: wait out the round instead.
    if (onlyData || n < 0) Sleep(kRoundMs);
  }
}

}  // namespace cuebolt::http
