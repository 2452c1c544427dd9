#pragma once
// A file-bytes server on 127.0.0.1 for download tests that can misbehave: each test
// scripts what one connection answers, byte for byte, so it can cut a body short,
// send too much, answer 200 to a range request, or fall silent. Connections are
// served one at a time on the server's own thread and closed after one answer.
#include <atomic>
#include <memory>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cuebolt::transfer::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Runs one read of s on ioc to its end, or closes s after 30 s: a broken test must not
// hang the server.
template <class Start>
boost::system::error_code boundedRead(asio::io_context& ioc, tcp::socket& s, Start start) {
  boost::system::error_code result;
  asio::steady_timer limit(ioc, std::chrono::seconds(30));
  limit.async_wait([&](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) s.close(ignored);
  });
  start([&](const boost::system::error_code& ec, size_t) {
    result = ec;
    limit.cancel();
  });
  ioc.restart();
  ioc.run();
  return result;
}

struct Req {
  std::string target;
  std::string range;  // the Range header, empty when none
  std::string group;  // X-Cbt-Group
  std::string from;   // X-Cbt-From
  bool acceptEncoding = false;
  std::string peerIP;
};

class Conn {
 public:
  Conn(asio::io_context& ioc, tcp::socket& s) : ioc_(ioc), s_(s) {}
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
    sent_ += bytes.size();
  }
  void head(int status, size_t contentLength) {
    send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n");
    sent_ = 0;  // count body bytes only
  }
  // Sends nothing more until the client goes away.
  void holdUntilClientCloses() {
    char c;
    while (!boundedRead(ioc_, s_, [&](auto h) { s_.async_read_some(asio::buffer(&c, 1), h); })) {
    }
  }
  size_t bodySent() const { return sent_; }

 private:
  asio::io_context& ioc_;
  tcp::socket& s_;
  size_t sent_ = 0;
};

class BlobServer {
 public:
  using Handler = std::function<void(Conn&, const Req&)>;

  explicit BlobServer(Handler h) : handler_(std::move(h)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~BlobServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& job = "j", int idx = 0) const {
    return base() + "/api/v1/blob/" + job + "/" + std::to_string(idx);
  }
  std::vector<Req> requests() {
    std::lock_guard g(mu_);
    return reqs_;
  }
  // Bytes of body sent by each finished answer, in order. A client may have read
  // the last byte before the server has counted its answer: this waits (a while)
  // until every request seen so far is answered.
  std::vector<size_t> bodies() {
    std::unique_lock g(mu_);
    answered_.wait_for(g, std::chrono::seconds(10), [&] { return bodies_.size() >= reqs_.size(); });
    return bodies_;
  }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_) return;
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      ec = boundedRead(ioc_, s, [&](auto h) { http::async_read(s, buf, req, h); });
      if (ec) continue;
      Req r;
      r.target = std::string(req.target());
      r.range = std::string(req["Range"]);
      r.group = std::string(req["X-Cbt-Group"]);
      r.from = std::string(req["X-Cbt-From"]);
      r.acceptEncoding = req.find(http::field::accept_encoding) != req.end();
      r.peerIP = s.remote_endpoint(ec).address().to_string();
      {
        std::lock_guard g(mu_);
        reqs_.push_back(r);
      }
      Conn c(ioc_, s);
      handler_(c, r);
      {
        std::lock_guard g(mu_);
        bodies_.push_back(c.bodySent());
      }
      answered_.notify_all();
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
    }
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable answered_;
  std::vector<Req> reqs_;
  std::vector<size_t> bodies_;
  std::thread thread_;
};

// The offset of "bytes=N-", or -1 when there is no such range.
inline long long rangeStart(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return -1;
  return std::stoll(range.substr(6));
}

// A well-behaved origin of `data`: ranges honoured, 416 at or past the end.
inline BlobServer::Handler serveFile(const std::string& data) {
  return [data](Conn& c, const Req& r) {
    long long from = rangeStart(r.range);
    if (from < 0) {
      c.head(200, data.size());
      c.send(data);
    } else if (from >= static_cast<long long>(data.size())) {
      c.head(416, 0);
    } else {
      c.head(206, data.size() - from);
      c.send(data.substr(from));
    }
  };
}

// An origin of `data` whose first answer breaks off after `sent` bytes (the
// connection ends); every later one is serveFile's.
inline BlobServer::Handler cutOnceThenServe(const std::string& data, size_t sent) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [data, sent, calls](Conn& c, const Req& r) {
    if ((*calls)++ == 0) {
      c.head(200, data.size());
      c.send(data.substr(0, sent));
    } else {
      serveFile(data)(c, r);
    }
  };
}

}  // namespace cuebolt::transfer::testing
