/*
 * Finds other machines of the same group by exchanging small JSON datagrams over IPv4 broadcast
 * and IPv6 multicast. run() owns the work: its loop rescans the interfaces and sends, one thread
 * listens on IPv4, and another reads for each IPv6 interface joined. The readers pass datagrams to
 * handle(), which filters them, answers queries and reports peers to the Mediator. mu_ guards the
 * lists and sockets these threads share. The Mediator is called with mu_ free, so its callbacks
 * may use the public getters.
 */
#include "netx/discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/locks.h"
#include "base/text.h"
#include "netx/addr.h"
#include "netx/kinds.h"
#include "netx/udp.h"

namespace cuebolt::netx {

namespace {

const IPAddr kGroup6 = *IPAddr::parse("ff02::4044");
constexpr size_t kDatagramBuffer = 4096;
constexpr auto kAnnouncePeriod = 2s;
constexpr auto kRefreshPeriod = 5s;
constexpr auto kListenRetry = 10s;
constexpr auto kReadErrorPause = 20ms;
// Counts consecutive errors: with a 20 ms pause after each, a reader gives up after about 20 s
// without one good datagram.
constexpr int kReadErrorLimit = 1000;
constexpr auto kSendErrorShown = 30s;

// Any non-empty value counts, "0" included; run() then returns at once without opening a socket.
bool quiet() {
  const char* q = std::getenv("BOLTCUE_QUIET");
  return q && *q;
}

// The next tick of a periodic timer; ticks missed while busy are not made up.
Clock::time_point advance(Clock::time_point next, Duration period, Clock::time_point now) {
  // With a period of 2, a tick due at 10 and handled at 11 moves to 12; handled at 17 it moves to
  // 19, not 12.
  next += period;
  return next <= now ? now + period : next;
}

template <class F>
struct ScopeExit {
  // Runs in a destructor, so it must not throw.
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

class DiscoveryImpl final : public Discovery {
 public:
  DiscoveryImpl(Mediator& m, int port) : m_(m), port_(port) {}

  int port() const override { return port_; }

  void run(const Context& parent) override {
    if (quiet()) return;
    CancelScope scope(parent);
    const Context ctx = scope.ctx();
    // One slot is enough: a single waiting kick already brings a forced refresh and a query.
    auto kick = std::make_shared<Chan<int>>(1);
    {
      MutexLock g(mu_);
      kick_ = kick;
      // Set before the first refresh, because refresh6Locked opens no multicast socket without a
      // context.
      ctx_ = ctx;
    }
    // Declared before cleanup so that it is destroyed after it: destroying a thread that is still
    // joinable ends the process.
    std::thread listener;
    // On every way out: end the tasks, close the sockets, wait for every thread.
    ScopeExit cleanup{[&] {
      // Cancelling comes first, so that readers woken by a closed socket see the end and do not
      // reopen or retry. It also closes the IPv4 listening socket through the watcher in
      // listenLoop; closeAll() handles the others. Only then can the joins finish.
      scope.cancel();
      closeAll();
      if (listener.joinable()) listener.join();
      joinRetired();
    }};

    // Opens the sending sockets; without them the first query below would go nowhere.
    refresh(true);
    listener = std::thread([this, ctx] { guarded([&] { listenLoop(ctx); }); });
    auto next2 = Clock::now() + kAnnouncePeriod;
    auto next5 = Clock::now() + kRefreshPeriod;
    send("q");
    while (!ctx.done()) {
      // Waits until the earlier of the two deadlines or a kick. A kick leaves both deadlines as
      // they are.
      auto k = kick->popFor(ctx, std::min(next2, next5) - Clock::now());
      if (ctx.done()) break;
      if (k) {
        refresh(true);
        send("q");
        continue;
      }
      auto now = Clock::now();
      if (now >= next5) {
        next5 = advance(next5, kRefreshPeriod, now);
        // A query also serves as an announcement, since handle() reports its sender too. If both
        // ticks are due, next2 stays in the past and the announcement follows on the next pass.
        if (refresh(false)) send("q");
      } else if (now >= next2) {
        next2 = advance(next2, kAnnouncePeriod, now);
        send("a");
      }
    }
  }

  void kick() override {
    MutexLock g(mu_);
    // Before run() there is no channel and the kick is dropped; run() starts with a forced refresh
    // anyway.
    if (kick_) kick_->tryPush(1);
  }

  std::vector<Iface> ifaces() const override {
    MutexLock g(mu_);
    return ifaces_;
  }

  std::vector<Iface6> ifaces6() const override {
    MutexLock g(mu_);
    return ll6_;
  }

  bool listening() const override {
    MutexLock g(mu_);
    return ok_;
  }

  std::string sendError() const override {
    auto now = m_.now();
    MutexLock g(mu_);
    // A later successful send does not clear the error; it only ages out, measured on the same
    // Mediator clock that send() stamps it with.
    if (!sendErrAt_ || now - *sendErrAt_ > kSendErrorShown) return "";
    return sendErr_;
  }

 private:
  struct McSock {
    std::shared_ptr<udp::Socket> sock;
    std::thread reader;
  };

  // A task's unexpected fault ends that task with a log line, as the node's
  // guarded tasks do; it must not end the process.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      m_.logf(fmt::format("lỗi nội bộ ({}): {}\n{}", "discovery", errorText(e), stackTrace()));
    } catch (...) {
      m_.logf(fmt::format("lỗi nội bộ ({}): {}\n{}", "discovery", "unknown exception", stackTrace()));
    }
  }

  void listenLoop(const Context& ctx) {
    while (!ctx.done()) {
      std::shared_ptr<udp::Socket> sock;
      try {
        sock = udp::Socket::listen4(port_);
      } catch (const Error& e) {
        m_.logf(fmt::format(
            "không mở được cổng dò máy UDP {}: {} (thử lại sau 10 s; vẫn thêm máy bằng IP được)", port_,
            e.text()));
        if (!ctx.sleep(kListenRetry)) return;
        continue;
      }
      {
        MutexLock g(mu_);
        listener_ = sock;
        ok_ = true;
      }
      // Runs however readLoop ends, so listening() turns false before the next attempt to open the
      // port.
      ScopeExit closed{[&] {
        MutexLock g(mu_);
        listener_.reset();
        ok_ = false;
        sock->close();
      }};
      // readLoop may be waiting in recvFrom when the context is cancelled; closing the socket is
      // what ends that wait.
      auto watcher = ctx.onCancel([sock] { sock->close(); });
      readLoop(ctx, *sock);
    }
  }

  void readLoop(const Context& ctx, udp::Socket& sock) {
    std::vector<char> buf(kDatagramBuffer);
    int errs = 0;
    while (!ctx.done()) {
      udp::Received r = sock.recvFrom(buf.data(), buf.size());
      if (r.err != 0) {
        if (r.closed || ctx.done() || ++errs > kReadErrorLimit) return;
        ctx.sleep(kReadErrorPause);
        continue;
      }
      // Only an unbroken run of errors counts towards the limit.
      errs = 0;
      handle(sock, r, std::string_view(buf.data(), r.n));
    }
  }

  void handle(udp::Socket& sock, const udp::Received& r, std::string_view data) {
    auto a = decodeAnnounce(data);
    if (!a || a->app != kAppID || a->id.empty()) return;
    Announce self = m_.self();
    // A node can hear its own broadcasts and multicasts, so its own id is dropped along with other
    // groups.
    if (a->id == self.id || a->g != self.g) return;
    bool v4 = r.from.is4();
    if (a->t == "q") {
      // The answer goes to the sender's discovery port, whatever port it sent from.
      Announce answer = self;
      answer.app = std::string(kAppID);
      answer.t = "a";
      std::string enc = encodeAnnounce(answer);
      if (v4) {
        sock.sendTo(r.from, 0, port_, enc);
      } else {
        std::shared_ptr<udp::Socket> s6;
        {
          MutexLock g(mu_);
          // The shared pointer is copied under the lock and used outside it, so closeAll() can
          // drop send6_ meanwhile without destroying the socket in use.
          s6 = send6_;
        }
        if (s6) s6->sendTo(r.from, r.zone, port_, enc);
      }
    }
    if (v4) {
      // ifaces() takes mu_ itself, so it must not be called with the lock held. If no interface
      // matches, the peer is still reported, with an empty Iface and false.
      auto via = localFor(ifaces(), r.from);
      m_.onAnnounce(*a, r.from.to4()->string(), via.value_or(Iface{}), via.has_value());
    } else if (r.from.isLinkLocal6()) {
      std::string zone = r.zone ? std::to_string(r.zone) : "";
      std::optional<Iface> via;
      {
        MutexLock g(mu_);
        via = local6Locked(zone);
      }
      m_.onAnnounce(*a, addrKey(r.from, zone), via.value_or(Iface{}), via.has_value());
    }
  }

  // Brings the sockets in line with the current interfaces and returns whether the signature
  // changed. A forced call with no change still retries sockets that failed to open, but returns
  // false.
  bool refresh(bool force) {
    std::vector<Iface> v4 = listIfaces(force);
    std::vector<Iface6> v6 = listLL6(false);
    std::vector<std::string> parts;
    for (const auto& f : v4) parts.push_back(f.name + "=" + f.ip.string() + "/" + f.kind);
    // IPv6 entries leave out the address, so a new link-local address on the same interface does
    // not count as a change.
    for (const auto& f : v6) parts.push_back(f.name + "=6/" + f.kind);
    // Sorted so that a different listing order is not taken for a change.
    std::sort(parts.begin(), parts.end());
    std::string sig = join(parts, ",");

    bool changed;
    std::string line;
    {
      MutexLock g(mu_);
      if (sig == sig_ && !force) return false;
      changed = sig != sig_;
      sig_ = sig;
      ifaces_ = v4;
      std::set<std::string> need;
      for (const auto& f : v4) {
        // Without a broadcast address distinct from its own, an interface gets no sender, and
        // send() skips it.
        if (!f.bcast || *f.bcast == f.ip) continue;
        std::string key = f.ip.string();
        need.insert(key);
        if (senders_.count(key)) continue;
        try {
          // The right side of an assignment is evaluated first, so a throw leaves no null entry
          // that would block the retry and be dereferenced in send().
          senders_[key] = udp::Socket::sender4(f.ip);
        } catch (const Error&) {
          // Tried again at the next refresh that finds a change or is forced.
        }
      }
      for (auto it = senders_.begin(); it != senders_.end();) {
        if (need.count(it->first)) {
          ++it;
          continue;
        }
        it->second->close();
        it = senders_.erase(it);
      }
      refresh6Locked(v6);
      if (changed) {
        std::vector<std::string> entries;
        for (const auto& f : v4) entries.push_back(kindLabel(f.kind) + " " + f.ip.string() + " (" + f.label + ")");
        line = "mạng: " + join(entries, " | ");
      }
    }
    // Must wait until mu_ is released: a retired reader may still need it in handle() before it
    // can end.
    joinRetired();
    if (changed) m_.logf(line);
    return changed;
  }

  void refresh6Locked(const std::vector<Iface6>& v6) CUEBOLT_REQUIRES(mu_) {
    ll6_ = v6;
    if (!send6_) {
      try {
        send6_ = udp::Socket::sender6();
      } catch (const Error&) {
      }
    }
    std::set<std::string> names;
    for (const auto& f : v6) {
      names.insert(f.name);
      // Interfaces already joined keep their socket and reader.
      if (mc6_.count(f.name) || !ctx_) continue;
      auto idx = systemNet().interfaceIndex(f.name);
      if (!idx) continue;
      try {
        auto sock = udp::Socket::multicast6(kGroup6, *idx, port_);
        Context ctx = *ctx_;
        // The thread holds its own copy of the socket pointer, so moving sock into the map below
        // is harmless to it.
        std::thread reader([this, sock, ctx] { guarded([&] { readLoop(ctx, *sock); }); });
        mc6_[f.name] = McSock{std::move(sock), std::move(reader)};
      } catch (const Error&) {
      }
    }
    for (auto it = mc6_.begin(); it != mc6_.end();) {
      if (names.count(it->first)) {
        ++it;
        continue;
      }
      it->second.sock->close();
      // The reader cannot be joined here with mu_ held, and erasing the entry with a joinable
      // thread would end the process, so the thread is moved out first.
      retired_.push_back(std::move(it->second.reader));
      it = mc6_.erase(it);
    }
  }

  void send(const char* kind) {
    Announce self = m_.self();
    self.app = std::string(kAppID);
    self.t = kind;
    std::string data = encodeAnnounce(self);
    auto now = m_.now();
    // Held while sending, so no socket is closed or replaced halfway through the loops.
    MutexLock g(mu_);
    if (send6_)
      for (const auto& f : ll6_) send6_->sendTo(kGroup6, static_cast<uint32_t>(f.index), port_, data);
    for (const auto& f : ifaces_) {
      if (!f.bcast) continue;
      auto it = senders_.find(f.ip.string());
      if (it == senders_.end()) continue;
      int err = it->second->sendTo(*f.bcast, 0, port_, data);
      // Only errors the user can act on are kept for the status: a missing route
      // or a refusal by the system (a firewall, a policy).
      if (err == EHOSTUNREACH || err == EACCES || err == EPERM) {
        sendErr_ = fmt::format("write udp {}->{}:{}: {}", f.ip.string(), f.bcast->string(), port_,
                               udp::errText(err));
        sendErrAt_ = now;
      }
    }
  }

  std::optional<Iface> local6Locked(const std::string& zone) CUEBOLT_REQUIRES(mu_) {
    // The zone may be an index or a name; both are compared, and an unknown zone gives nullopt.
    std::string z = zoneIndex(zone);
    for (const auto& f : ll6_)
      if (std::to_string(f.index) == z || f.name == zone) return Iface{f.name, f.label, f.kind, f.ip, {}, {}};
    return std::nullopt;
  }

  // Leaves the reader threads in retired_, so joinRetired() has to follow.
  void closeAll() {
    MutexLock g(mu_);
    for (auto& [name, mc] : mc6_) {
      mc.sock->close();
      retired_.push_back(std::move(mc.reader));
    }
    mc6_.clear();
    if (send6_) send6_->close();
    send6_.reset();
    for (auto& [ip, s] : senders_) s->close();
    senders_.clear();
  }

  // Waits for the readers of closed multicast sockets; never with mu_ held, as a
  // reader takes it briefly.
  void joinRetired() {
    std::vector<std::thread> done;
    {
      MutexLock g(mu_);
      // Taking the list out under the lock gives each thread to one caller, which then joins it
      // without the lock.
      done.swap(retired_);
    }
    for (auto& t : done)
      if (t.joinable()) t.join();
  }

  // constant
  Mediator& m_;
  const int port_;

  mutable Mutex mu_;
  std::vector<Iface> ifaces_ CUEBOLT_GUARDED_BY(mu_);
  // Starts empty, so a first scan that finds no interface counts as no change and logs nothing.
  std::string sig_ CUEBOLT_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<udp::Socket>> senders_ CUEBOLT_GUARDED_BY(mu_);
  std::shared_ptr<udp::Socket> listener_ CUEBOLT_GUARDED_BY(mu_);
  std::shared_ptr<Chan<int>> kick_ CUEBOLT_GUARDED_BY(mu_);
  std::vector<Iface6> ll6_ CUEBOLT_GUARDED_BY(mu_);
  std::map<std::string, McSock> mc6_ CUEBOLT_GUARDED_BY(mu_);
  std::shared_ptr<udp::Socket> send6_ CUEBOLT_GUARDED_BY(mu_);
  std::optional<Context> ctx_ CUEBOLT_GUARDED_BY(mu_);
  bool ok_ CUEBOLT_GUARDED_BY(mu_) = false;
  std::string sendErr_ CUEBOLT_GUARDED_BY(mu_);
  std::optional<Clock::time_point> sendErrAt_ CUEBOLT_GUARDED_BY(mu_);
  // A thread enters this list only after its socket is closed, so joining it does not wait for
  // another datagram.
  std::vector<std::thread> retired_ CUEBOLT_GUARDED_BY(mu_);
};

}  // namespace

// The object keeps a reference to m, which must outlive it.
std::unique_ptr<Discovery> Discovery::create(Mediator& m, int port) {
  return std::make_unique<DiscoveryImpl>(m, port);
}

}  // namespace cuebolt::netx
