#pragma once
// A peer scripted byte by byte on a raw loopback socket, and the fixture of the peer
// client's tests: a configuration, a peer table and the client over them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/rawsock.h"
#include "node/common/config.h"
#include "node/peers/peerclient.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

// A peer on a loopback port that answers each request as a script says, given the
// connection's number (from 1, in the order accepted) and the request's number on it
// (from 1). The script writes on the socket itself; returning false ends the
// connection (closed, or reset when the script asked for that). Request bodies are
// not read.
class ScriptedPeer {
 public:
  using Script = std::function<bool(test::RawSock& s, int conn, int req, const std::string& head)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    acceptor_ = std::thread([this] {
      for (int n = 1; !stopping_;) {
        auto c = listener_.accept(kPoll);
        if (!c) continue;
        std::lock_guard g(mu_);
        accepted_ = n;
        test::RawSock* s = c.get();
        conns_.push_back(std::move(c));
        threads_.emplace_back([this, s, n] { serve(*s, n); });
        ++n;
      }
    });
  }
  ~ScriptedPeer() {
    stopping_ = true;  // each loop looks at it between short waits
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int port() const { return listener_.port(); }
  int accepted() const {
    std::lock_guard g(mu_);
    return accepted_;
  }

  // Sends an answer with a body of its own length.
  static void answer(test::RawSock& s, const std::string& body, int status = 200) {
    sendRaw(s, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static void sendRaw(test::RawSock& s, const std::string& bytes) { s.sendAll(bytes); }
  // The request's target ("GET /x HTTP/1.1" gives "/x").
  static std::string target(const std::string& head) {
    auto sp = head.find(' ');
    return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  }

 private:
  static constexpr Duration kPoll = std::chrono::milliseconds(50);

  void serve(test::RawSock& c, int conn) {
    std::string in;
    char buf[4096];
    for (int req = 1;; ++req) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        int64_t n = c.readSome(buf, sizeof buf, kPoll);
        if (n < 0 || stopping_) return drop(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      if (!script_(c, conn, req, head)) return drop(c);
    }
  }
  // Closes a connection (a reset when the script asked for one).
  void drop(test::RawSock& c) {
    std::lock_guard g(mu_);
    conns_.remove_if([&](const std::unique_ptr<test::RawSock>& p) { return p.get() == &c; });
  }

  Script script_;
  test::RawListener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::list<std::unique_ptr<test::RawSock>> conns_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// Each request answered with its own target as a JSON string, on a kept connection.
inline bool echoTarget(test::RawSock& s, int, int, const std::string& head) {
  ScriptedPeer::answer(s, "\"" + ScriptedPeer::target(head) + "\"");
  return true;
}

class PeerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg->update([](Config& c) { c.group = "Crew 7"; });
  }

  // The peer "p1" known at the given addresses, the first one heard most recently.
  void know(const std::vector<std::string>& addrs, int port) {
    netx::Announce a;
    a.id = "p1";
    a.port = port;
    for (size_t i = addrs.size(); i-- > 0;) {
      ++now;
      peers.seen(a, addrs[i], {}, false);
    }
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> cfg = loadConfig(dir.path());
  int64_t now = 1'700'000'000'000;
  Peers peers{{}, [this] { return now; }};
  PeerClient client{*cfg, peers};
};

}  // namespace cuebolt::node
