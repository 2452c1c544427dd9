#pragma once
// A sending node that misbehaves on demand: it serves one file's bytes and hash the
// way an origin does (ranges honoured, a hash reply with ready/hash/err), and lets a
// test script each blob request: answer a status, cut the connection after some
// bytes, stall without a word, or wait for the test's go before answering.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/httpd.h"
#include "base/json.h"
#include "base/mux.h"
#include "base/text.h"
#include "transfer/sha256.h"

namespace cuebolt::test {

class FakeOrigin {
 public:
  // What one blob request gets.
  struct Blob {
    enum Kind { Serve, Status, Cut, Stall } kind = Serve;
    int status = 0;         // Status: this code with {"error": text}
    std::string text;       // Status: the error text
    int64_t bytes = 0;      // Cut, Stall: bytes sent first
    Chan<int>* gate = nullptr;  // when set, the request waits for a value here first
    std::string sentHash;       // sent along in X-Cbt-Sha256 when set
  };

  explicit FakeOrigin(std::string data) : data_(std::move(data)) {
    hash_ = transfer::sha256Hex(data_);
    mux_.handle("GET /api/v1/blob/{job}/{idx}", [this](http::ResponseWriter& w, http::Request& r) { blob(w, r); });
    mux_.handle("GET /api/v1/hash/{job}/{idx}", [this](http::ResponseWriter& w, http::Request& r) { hash(w, r); });
    mux_.handle("POST /api/v1/events", [this](http::ResponseWriter& w, http::Request& r) { events(w, r); });
    auto l = http::Listener::listen("127.0.0.1", 0);
    port_ = l.port();
    srv_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { mux_.serve(w, r); });
    th_ = std::thread([this, l = std::move(l)]() mutable {
      try {
        srv_->serve(std::move(l));
      } catch (...) {
      }
    });
  }
  ~FakeOrigin() {
    stop_.cancel();
    srv_->shutdown(1s);
    th_.join();
  }

  int port() const { return port_; }
  const std::string& data() const { return data_; }
  const std::string& sha() const { return hash_; }

  // Scripts the next blob requests in order; once the script is used up, requests are
  // served normally.
  void script(std::vector<Blob> plan) {
    std::lock_guard g(mu_);
    for (auto& b : plan) plan_.push_back(b);
  }
  // Hash replies in order, each {ready, hash, err}; afterwards the true hash.
  void hashes(std::vector<Json> replies) {
    std::lock_guard g(mu_);
    for (auto& j : replies) hashPlan_.push_back(j);
  }
  // The Range header of every blob request so far ("" for none).
  std::vector<std::string> ranges() {
    std::lock_guard g(mu_);
    return ranges_;
  }
  int hashCalls() const { return hashCalls_; }
  // Item states pushed here, each with the sender's X-Cbt-From.
  struct Event {
    std::string from;
    Json msg;
  };
  std::vector<Event> events() {
    std::lock_guard g(mu_);
    return events_;
  }
  // The next n pushes of item states are refused.
  void refuseEvents(int n) { refuse_ = n; }

 private:
  void blob(http::ResponseWriter& w, http::Request& r) {
    Blob b;
    {
      std::lock_guard g(mu_);
      ranges_.push_back(r.headers.get("Range"));
      if (!plan_.empty()) {
        b = plan_.front();
        plan_.pop_front();
      }
    }
    if (b.gate) b.gate->pop(stop_);
    if (b.kind == Blob::Status) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(b.status);
      w.write(dumpJSON(Json{{"error", b.text}}) + "\n");
      return;
    }
    int64_t from = 0;
    std::string range = r.headers.get("Range");
    if (startsWith(range, "bytes=")) from = std::stoll(range.substr(6));
    const int64_t size = static_cast<int64_t>(data_.size());
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(size - from));
    if (!b.sentHash.empty()) w.header().set("X-Cbt-Sha256", b.sentHash);
    if (from > 0) {
      w.header().set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                          std::to_string(size));
      w.writeHeader(206);
    } else {
      w.writeHeader(200);
    }
    if (b.kind == Blob::Serve) {
      w.write(std::string_view(data_).substr(from));
      return;
    }
    w.write(std::string_view(data_).substr(from, b.bytes));
    w.flush();
    if (b.kind == Blob::Stall) {
      // Silent until the receiver gives up and goes, or the test ends.
      Context either = stop_.child();
      auto reg = r.ctx.onCancel([either] { either.cancel(); });
      either.wait();
    }
    throw http::AbortHandler{};
  }

  void events(http::ResponseWriter& w, http::Request& r) {
    std::string body = r.readUpTo(16 << 20);
    w.header().set("Content-Type", "application/json");
    if (refuse_ > 0) {
      --refuse_;
      w.writeHeader(500);
      w.write("{\"error\":\"không nhận\"}\n");
      return;
    }
    std::lock_guard g(mu_);
    for (auto& m : Json::parse(body)) events_.push_back({r.headers.get("X-Cbt-From"), m});
    w.write("{\"ok\":true}\n");
  }

  void hash(http::ResponseWriter& w, http::Request&) {
    ++hashCalls_;
    Json reply{{"err", ""}, {"hash", hash_}, {"ready", true}};
    {
      std::lock_guard g(mu_);
      if (!hashPlan_.empty()) {
        reply = hashPlan_.front();
        hashPlan_.pop_front();
      }
    }
    w.header().set("Content-Type", "application/json");
    w.write(dumpJSON(reply) + "\n");
  }

  std::string data_, hash_;
  http::Mux mux_;
  int port_ = 0;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
  Context stop_ = Context::background().child();
  std::mutex mu_;
  std::deque<Blob> plan_;
  std::deque<Json> hashPlan_;
  std::vector<std::string> ranges_;
  std::atomic<int> hashCalls_{0};
  std::atomic<int> refuse_{0};
  std::vector<Event> events_;
};

}  // namespace cuebolt::test
