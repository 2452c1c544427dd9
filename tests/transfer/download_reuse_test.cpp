// Downloads from one origin one after another share a connection; a connection goes
// back for the next download only after a complete answer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/httpd.h"
#include "base/text.h"
#include "download_util.h"

namespace cuebolt::transfer {
namespace {

using namespace dltest;

// An origin on the node's own HTTP server, which keeps connections open between
// requests: it serves the files given to it (by index in the path), honours ranges,
// and notes the connection (the caller's address and port) of every request. A
// test may script how the next requests are answered.
class KeepAliveOrigin {
 public:
  enum class Answer {
    Serve,    // the file
    Drop,     // the connection closes without a word
    TooMuch,  // the file and far more bytes than it has
    Refuse,   // 409, its body never read by the caller
    Cut,      // half the file, then the connection closes
    Hold,     // half the file, then silence until the caller goes
  };

  explicit KeepAliveOrigin(std::vector<std::string> files) : files_(std::move(files)) {
    auto l = http::Listener::listen("127.0.0.1", 0);
    port_ = l.port();
    srv_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    th_ = std::thread([this, l = std::move(l)]() mutable {
      try {
        srv_->serve(std::move(l));
      } catch (...) {
      }
    });
  }
  ~KeepAliveOrigin() {
    stop_.cancel();
    srv_->shutdown(std::chrono::seconds(1));
    th_.join();
  }

  std::string url(size_t idx) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/blob/j/" + std::to_string(idx);
  }
  void script(std::vector<Answer> plan) {
    std::lock_guard g(mu_);
    plan_.insert(plan_.end(), plan.begin(), plan.end());
  }
  // The connection of every request so far, in order.
  std::vector<std::string> conns() {
    std::lock_guard g(mu_);
    return conns_;
  }
  size_t connCount() {
    auto c = conns();
    return std::set<std::string>(c.begin(), c.end()).size();
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Answer a = Answer::Serve;
    {
      std::lock_guard g(mu_);
      conns_.push_back(r.remoteAddr);
      if (!plan_.empty()) {
        a = plan_.front();
        plan_.pop_front();
      }
    }
    if (a == Answer::Drop) throw http::AbortHandler{};
    if (a == Answer::Refuse) {
      w.header().set("Content-Length", "40");
      w.writeHeader(409);
      w.write(std::string(40, 'x'));
      return;
    }
    const std::string path = r.path;
    const std::string& data = files_.at(std::stoul(path.substr(path.rfind('/') + 1)));
    std::string range = r.headers.get("Range");
    const size_t from = startsWith(range, "bytes=") ? std::stoul(range.substr(6)) : 0;
    std::string body = data.substr(from);
    // More than one read of the caller takes: it stops before the end of the answer.
    if (a == Answer::TooMuch) body += std::string(1 << 20, 'm');
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(from > 0 ? 206 : 200);
    if (a == Answer::Serve || a == Answer::TooMuch) {
      w.write(body);
      return;
    }
    w.write(std::string_view(body).substr(0, body.size() / 2));
    w.flush();
    if (a == Answer::Hold) {
      Context either = stop_.child();
      auto reg = r.ctx.onCancel([either] { either.cancel(); });
      either.wait();
    }
    throw http::AbortHandler{};
  }

  std::vector<std::string> files_;
  int port_ = 0;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
  Context stop_ = Context::background().child();
  std::mutex mu_;
  std::deque<Answer> plan_;
  std::vector<std::string> conns_;
};

std::string fetch(const KeepAliveOrigin& o, size_t idx, const fs::path& dest, int64_t size, const Context& ctx = kBg,
                  const Progress& progress = {}) {
  return download(ctx, o.url(idx), "", kPeerHeaders, dest, size, nullptr, progress, std::chrono::seconds(5));
}

// Small bodies are read on the caller's thread, large ones through the writing and
// hashing threads: both give their connection back.
TEST(DownloadReuse, FilesFromOneOriginShareOneConnection) {
  TestDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < 12; ++i)
    files.push_back(patterned(i % 4 == 3 ? (3 << 20) + i : 4000 + i, static_cast<int>(i)));
  KeepAliveOrigin origin(files);
  for (size_t i = 0; i < files.size(); ++i) {
    auto dest = dir / ("one" + std::to_string(i));
    ASSERT_EQ(fetch(origin, i, dest, static_cast<int64_t>(files[i].size())), sha256Hex(files[i])) << i;
    EXPECT_EQ(readFile(partialPath(dest)), files[i]) << i;
  }
  EXPECT_EQ(origin.connCount(), 1u);

  // Several downloads at once each hold a connection of their own, and no more
  // connections are made than downloads run at once.
  KeepAliveOrigin busy(files);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].size() > 100000) continue;
        auto dest = dir / ("many" + std::to_string(t) + "_" + std::to_string(i));
        try {
          if (fetch(busy, i, dest, static_cast<int64_t>(files[i].size())) != sha256Hex(files[i])) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(busy.conns().size(), 4u * 9u);
  EXPECT_LE(busy.connCount(), 4u);
}

// A connection whose answer was not read to its end still carries the rest of it:
// the next download on it would take those bytes for its own answer.
TEST(DownloadReuse, OnlyAConnectionWithACompleteAnswerIsUsedAgain) {
  TestDir dir;
  const std::string data = patterned(6000);
  using A = KeepAliveOrigin::Answer;
  struct Case {
    const char* why;
    A first;
    std::string fails;  // the first download's failure; none for a cancelled one
  } cases[] = {
      {"more bytes than the file", A::TooMuch, "máy gốc gửi thừa dữ liệu"},
      {"an error answer whose body was left unread", A::Refuse, "file gốc đã thay đổi"},
      {"a body cut short", A::Cut, "thiếu dữ liệu: 3000/6000 byte"},
      {"a download cancelled in the middle of the body", A::Hold, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    KeepAliveOrigin origin({data});
    discard(dir / "warm");
    ASSERT_EQ(fetch(origin, 0, dir / "warm", 6000), sha256Hex(data));  // a kept connection to start with
    origin.script({c.first});
    auto ctx = kBg.child();
    auto dest = dir / c.why;
    auto cancelHalfway = [&](int64_t n) {
      if (c.first == A::Hold && n >= 3000) ctx.cancel();
    };
    std::string text = failure([&] { fetch(origin, 0, dest, 6000, ctx, cancelHalfway); });
    if (c.first == A::Hold)
      EXPECT_TRUE(ctx.done()) << text;
    else
      EXPECT_EQ(text, c.fails);
    discard(dest);
    EXPECT_EQ(fetch(origin, 0, dest, 6000), sha256Hex(data));
    EXPECT_EQ(readFile(partialPath(dest)), data);
    auto conns = origin.conns();
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[0], conns[1]);  // the kept connection carried the failed answer
    EXPECT_NE(conns[2], conns[1]);  // and was not used again
  }
}

// A kept connection may have been closed by the origin just as the next request went
// out: the download goes on over a new connection, as if nothing had been kept.
TEST(DownloadReuse, AKeptConnectionTheOriginClosesIsReplaced) {
  TestDir dir;
  const std::string data = patterned(5000);
  KeepAliveOrigin origin({data});
  ASSERT_EQ(fetch(origin, 0, dir / "a", 5000), sha256Hex(data));
  origin.script({KeepAliveOrigin::Answer::Drop});  // the kept connection ends on the next request
  EXPECT_EQ(fetch(origin, 0, dir / "b", 5000), sha256Hex(data));
  EXPECT_EQ(readFile(partialPath(dir / "b")), data);
  EXPECT_EQ(origin.conns().size(), 3u);
  EXPECT_EQ(origin.connCount(), 2u);
  // A new connection that fails the same way is a failure like any other.
  origin.script({KeepAliveOrigin::Answer::Drop, KeepAliveOrigin::Answer::Drop});
  EXPECT_NE(failure([&] { fetch(origin, 0, dir / "c", 5000); }), "(no error)");
  EXPECT_EQ(origin.conns().size(), 5u);
}

}  // namespace
}  // namespace cuebolt::transfer
