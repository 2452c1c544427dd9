// The file-bytes endpoint of the origin, against a running node: which file, which
// bytes, which conditional answers, and the program-wide send gate.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "harness/rawsock.h"
#include "node/api/servefile.h"
#include "origin_rig.h"
#include "transfer/limiter.h"
#include "transfer/sha256.h"

namespace cuebolt::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Blob, ServesRangesAndConditionalRequestsByTheFilesModificationTime) {
  OriginRig o;
  const std::string bytes = patterned(1000);
  auto p = o.file("a.mov", bytes);
  auto job = o.addJob({p});
  auto whole = o.peer("/api/v1/blob/" + job + "/0");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.body == bytes);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  const std::string lastMod = whole.headers.get("Last-Modified");
  ASSERT_FALSE(lastMod.empty());
  const std::string older = node::httpDate(*node::parseHTTPDate(lastMod) - 60);

  struct Case {
    const char* why;
    Headers headers;
    int status;
    std::string body;          // expected body ("" = not checked beyond status)
    std::string contentRange;  // expected Content-Range, when given
  } cases[] = {
      {"from the start: the whole file as a part", {{"Range", "bytes=0-"}}, 206, bytes, "bytes 0-999/1000"},
      {"a middle range", {{"Range", "bytes=10-19"}}, 206, bytes.substr(10, 10), "bytes 10-19/1000"},
      {"a suffix", {{"Range", "bytes=-10"}}, 206, bytes.substr(990), "bytes 990-999/1000"},
      {"an end past the file is cut", {{"Range", "bytes=990-5000"}}, 206, bytes.substr(990), "bytes 990-999/1000"},
      {"a start at the size", {{"Range", "bytes=1000-"}}, 416, "", "bytes */1000"},
      {"a malformed range", {{"Range", "bytes=9-3"}}, 416, "", "bytes */1000"},
      {"another unit is ignored", {{"Range", "items=0-3"}}, 200, bytes, ""},
      {"not modified since", {{"If-Modified-Since", lastMod}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", older}}, 200, bytes, ""},
      {"modified after the caller's date", {{"If-Unmodified-Since", older}}, 412, "", ""},
      {"unmodified", {{"If-Unmodified-Since", lastMod}, {"Range", "bytes=0-0"}}, 206, bytes.substr(0, 1), ""},
      {"If-Range with the date honours the range",
       {{"If-Range", lastMod}, {"Range", "bytes=5-"}}, 206, bytes.substr(5), "bytes 5-999/1000"},
      {"If-Range with another date sends everything", {{"If-Range", older}, {"Range", "bytes=5-"}}, 200, bytes, ""},
      {"If-Range with a tag sends everything", {{"If-Range", "\"x\""}, {"Range", "bytes=5-"}}, 200, bytes, ""},
      {"If-Match with a tag: no tag here", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"If-None-Match *: the file exists", {{"If-None-Match", "*"}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    auto r = o.peer("/api/v1/blob/" + job + "/0", c.headers);
    EXPECT_EQ(r.status, c.status) << c.why;
    if (!c.body.empty()) {
      EXPECT_TRUE(r.body == c.body) << c.why << ": " << r.body.size() << " bytes";
    }
    if (!c.contentRange.empty()) {
      EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange) << c.why;
    }
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.why;
    }
  }

  // Several ranges come as one multipart reply of exactly its announced length.
  auto multi = o.peer("/api/v1/blob/" + job + "/0", {{"Range", "bytes=0-1,100-102"}});
  ASSERT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers.get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_EQ(std::to_string(multi.body.size()), multi.headers.get("Content-Length"));
  const std::string type = "\r\nContent-Type: application/octet-stream\r\n\r\n";
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/1000" + type + bytes.substr(0, 2)), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 100-102/1000" + type + bytes.substr(100, 3)), std::string::npos);

  // HEAD: the same checks and headers, no bytes.
  auto head = o.peer("/api/v1/blob/" + job + "/0", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "1000");
  EXPECT_TRUE(head.body.empty());
}

TEST(Blob, RangesAddingUpPastTheFileGetTheWholeFileWhateverItsSize) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* why;
    const char* header;
    int64_t size;
  };
  for (const Case& c : {
           Case{"the whole file asked twice", "bytes=0-,0-", 1000},
           Case{"a small range and then the whole file", "bytes=90-92,0-", kHuge},
           Case{"two halves that overlap by one byte", "bytes=0-4611686018427387903,4611686018427387903-", kHuge},
           Case{"a suffix of everything after a range", "bytes=5-9,-9223372036854775807", kHuge},
       }) {
    SCOPED_TRACE(c.why);
    node::RangeAsk a = node::parseRange(c.header, c.size);
    EXPECT_EQ(a.kind, node::RangeAsk::None);
    EXPECT_TRUE(a.ranges.empty());
  }
  node::RangeAsk fits = node::parseRange("bytes=0-4611686018427387902,4611686018427387903-", kHuge);
  EXPECT_EQ(fits.kind, node::RangeAsk::Ranges);
  EXPECT_EQ(fits.ranges.size(), 2u);
}

TEST(Blob, ManySmallRangesAreMergedOrAnsweredWithTheWholeFile) {
  auto ranges = [](int n, int step) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h;
  };
  // 5,120 one-byte ranges of a 10 KB file, a byte apart: one range.
  auto close = node::parseRange(ranges(5120, 2), 10240);
  ASSERT_EQ(close.kind, node::RangeAsk::Ranges);
  ASSERT_EQ(close.ranges.size(), 1u);
  EXPECT_EQ(close.ranges[0].start, 0);
  EXPECT_EQ(close.ranges[0].length, 10239);
  // Far apart, too many to merge: the whole file.
  auto far = node::parseRange(ranges(40, 1000), 100000);
  EXPECT_EQ(far.kind, node::RangeAsk::None);
  EXPECT_TRUE(far.ranges.empty());
  // A few far apart stay as asked, in their order.
  auto few = node::parseRange("bytes=5000-5001,0-1,9000-9000", 10000);
  ASSERT_EQ(few.kind, node::RangeAsk::Ranges);
  ASSERT_EQ(few.ranges.size(), 3u);
  EXPECT_EQ(few.ranges[0].start, 5000);
}

TEST(Blob, FindsTheFileOrSaysWhyNot) {
  OriginRig o;
  auto a = o.file("a.mov", "aaaa");
  auto b = o.file("b.mov", "bbbbbb");
  auto c = o.file("c.mov", "cccc");
  auto job = o.addJob({a, b});
  auto loose = o.addJob({c}, /*keepMtime=*/false);

  EXPECT_EQ(o.peer("/api/v1/blob/" + job + "/x").body, "aaaa") << "a path index that is no number reads as 0";
  EXPECT_EQ(o.peer("/api/v1/blob/" + job + "/1").body, "bbbbbb");
  for (std::string target : std::vector<std::string>{"/api/v1/blob/" + job + "/-1", "/api/v1/blob/" + job + "/2",
                                                      "/api/v1/blob/nojob/0"}) {
    auto r = o.peer(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.json()["error"], "không có file này") << target;
  }
  auto stranger = get(o.port(), "/api/v1/blob/" + job + "/0", {{"X-Cbt-Group", "other"}});
  EXPECT_EQ(stranger.status, 403);

  // Same size, new modification time: changed. A job that recorded no time
  // compares the size only.
  auto later = fs::last_write_time(a) + std::chrono::seconds(5);
  fs::last_write_time(a, later);
  fs::last_write_time(c, later);
  auto changed = o.peer("/api/v1/blob/" + job + "/0");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.json()["error"], "file gốc đã thay đổi");
  EXPECT_EQ(o.peer("/api/v1/blob/" + loose + "/0").body, "cccc");
  writeFileAtomic(c, "ccccc", 0644);
  EXPECT_EQ(o.peer("/api/v1/blob/" + loose + "/0").status, 409) << "a new size is a change";
  fs::remove(b);
  EXPECT_EQ(o.peer("/api/v1/blob/" + job + "/1").json()["error"], "file gốc đã thay đổi") << "a removed file";
}

// Once the origin knows a file's SHA-256 it sends it along with the bytes, the same
// as its hash answer; before, it sends none and the receiver asks.
TEST(Blob, TheFilesHashGoesAlongOnceKnown) {
  OriginRig o;
  const std::string bytes = patterned(3000);
  auto job = o.addJob({o.file("a.mov", bytes)});
  auto before = o.peer("/api/v1/blob/" + job + "/0");
  ASSERT_EQ(before.status, 200);
  EXPECT_FALSE(before.headers.has("X-Cbt-Sha256"));
  auto asked = o.peer("/api/v1/hash/" + job + "/0?wait=20").json();
  ASSERT_EQ(asked["ready"], true) << asked.dump();
  EXPECT_EQ(asked["hash"], transfer::sha256Hex(bytes));
  for (const Headers& h : {Headers{}, Headers{{"Range", "bytes=100-"}}}) {
    auto after = o.peer("/api/v1/blob/" + job + "/0", h);
    EXPECT_EQ(after.headers.get("X-Cbt-Sha256"), transfer::sha256Hex(bytes)) << after.status;
  }
}

TEST(Blob, ThePacedPathSendsTheSameBytes) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.speedLimitMBps = 200; });
  o.n->setSpeedLimit(200);
  const std::string bytes = patterned(3 << 20);
  auto job = o.addJob({o.file("big.mov", bytes)});
  auto r = o.peer("/api/v1/blob/" + job + "/0", {{"Range", "bytes=1000-"}});
  ASSERT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == bytes.substr(1000)) << "paced bytes differ";
}

TEST(Blob, AFullSendGateMakesACallerWaitUpToTenSecondsThen503) {
  OriginRig o;
  auto job = o.addJob({o.file("a.mov", "abc")});
  Gate& gate = node::sendGate();
  std::vector<Gate::Slot> held;
  while (gate.tryAcquire()) held.emplace_back(&gate);
  ASSERT_EQ(held.size(), 8u) << "the gate has 8 places for the whole program";

  // A place that comes free within the wait serves the caller.
  Reply served;
  std::thread waiter([&] { served = o.peer("/api/v1/blob/" + job + "/0"); });
  ASSERT_TRUE(eventually([&] { return gate.available() == 0; }));
  held.pop_back();
  waiter.join();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "abc");
  ASSERT_TRUE(eventually([&] { return gate.available() == 1; })) << "the place is given back after the send";

  ASSERT_TRUE(gate.tryAcquire());
  held.emplace_back(&gate);
  auto t0 = Clock::now();
  auto busy = o.peer("/api/v1/blob/" + job + "/0");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json()["error"], "máy gốc đang bận gửi");
  EXPECT_GE(Clock::now() - t0, 9s);
}

// A reply writer that keeps, in order, the bytes written and the file pieces handed
// to the kernel, each with how long the limiter had made the sender sleep by then.
class Recorder final : public http::ResponseWriter {
 public:
  struct Piece {
    int64_t offset, length;
    Duration sleptBefore;
  };
  explicit Recorder(const Duration& slept) : slept_(slept) {}
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (!sent_) status_ = status;
    sent_ = true;
  }
  void write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
  }
  void flush() override {}
  bool headerSent() const override { return sent_; }
  int status() const override { return status_; }
  void sendFile(int fd, int64_t offset, int64_t len) override {
    writeHeader(200);
    pieces.push_back({offset, len, slept_});
    std::string buf(static_cast<size_t>(len), '\0');
    ASSERT_EQ(readAt(fd, buf.data(), buf.size(), offset), len);
    body += buf;
  }

  std::string body;
  std::vector<Piece> pieces;

 private:
  const Duration& slept_;
  http::Headers headers_;
  int status_ = 200;
  bool sent_ = false;
};

// Every byte of a file body leaves by the kernel's copy, a paced one too: each piece
// of at most 32 KiB is charged to the limiter before it goes, so by the time a
// piece is sent the sender has slept at least what the bytes up to its end cost at
// the rate (a fresh bucket on a clock that only sleeping moves: no credit).
TEST(Blob, FileBytesLeaveByTheKernelEachPacedPieceChargedBeforeItGoes) {
  const std::string bytes = patterned((3 << 20) + 12345);
  TempDir dir;
  const auto path = dir.path() / "f.mov";
  writeFileAtomic(path, bytes, 0644);
  int fd = openForReading(path);
  ASSERT_GE(fd, 0);

  struct Case {
    const char* why;
    bool paced;
    const char* range;
    int64_t start, length;
    int status;
  } cases[] = {
      {"unpaced, whole", false, "", 0, static_cast<int64_t>(bytes.size()), 200},
      {"paced, whole", true, "", 0, static_cast<int64_t>(bytes.size()), 200},
      {"paced, a range across pieces", true, "bytes=262143-2359400", 262143, 2359400 - 262143 + 1, 206},
  };
  constexpr double kRate = 1 << 20;  // 1 MiB/s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Clock::time_point fakeNow{};
    Duration slept{};
    transfer::Limiter limiter(1, transfer::LimiterClock{
                                     .now = [&] { return fakeNow; },
                                     .sleep =
                                         [&](const Context&, Duration d) {
                                           fakeNow += d;
                                           slept += d;
                                           return true;
                                         },
                                 });
    http::Request r;
    r.method = "GET";
    if (*c.range) r.headers.set("Range", c.range);
    Recorder w(slept);
    node::serveFile(w, r, fd, 1700000000, static_cast<int64_t>(bytes.size()), "video/mp4",
                    c.paced ? &limiter : nullptr);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(transfer::sha256Hex(w.body), transfer::sha256Hex(bytes.substr(c.start, c.length)));
    ASSERT_FALSE(w.pieces.empty()) << "no byte left by the kernel";
    int64_t next = c.start;
    for (const auto& p : w.pieces) {
      EXPECT_EQ(p.offset, next) << "pieces follow each other";
      next = p.offset + p.length;
      if (!c.paced) {
        EXPECT_EQ(p.sleptBefore, Duration::zero());
        continue;
      }
      EXPECT_LE(p.length, 32 * 1024);
      const double owed = static_cast<double>(next - c.start) / kRate;
      EXPECT_GE(std::chrono::duration<double>(p.sleptBefore).count(), owed - 1e-6)
          << "piece at " << p.offset << " left before it was paid for";
    }
    EXPECT_EQ(next, c.start + c.length);
  }
  closeFile(fd);
}

// At a limit of 2 MiB/s a 3 MiB file cannot arrive sooner than the bucket allows:
// at most a quarter second of rate passes at once, the rest at the rate.
TEST(Blob, APacedSendKeepsToTheSpeedLimit) {
  OriginRig o;
  o.n->cfg().update([](node::Config& c) { c.speedLimitMBps = 2; });
  o.n->setSpeedLimit(2);
  const std::string bytes = patterned(3 << 20);
  auto job = o.addJob({o.file("big.mov", bytes)});
  const auto t0 = Clock::now();
  auto r = o.peer("/api/v1/blob/" + job + "/0");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(transfer::sha256Hex(r.body), transfer::sha256Hex(bytes));
  const double rate = 2.0 * (1 << 20), burst = rate / 4;
  EXPECT_GE(secs, (static_cast<double>(bytes.size()) - burst) / rate - 0.05) << "faster than the limit";
}

// A receiver that goes away while its file is being sent ends the send at once: its
// place in the send gate comes back long before any write time-out would end it.
TEST(Blob, AReceiverLeavingMidSendFreesItsPlaceAtOnce) {
  for (int64_t limit : {0, 1}) {
    SCOPED_TRACE(limit ? "paced" : "unpaced");
    OriginRig o;
    o.n->cfg().update([&](node::Config& c) { c.speedLimitMBps = limit; });
    o.n->setSpeedLimit(limit);
    // Far more than the connection's buffers hold; sparse, so nothing is written.
    auto big = o.file("big.mov", "");
    fs::resize_file(big, int64_t{1} << 30);
    auto job = o.addJob({big});
    Gate& gate = node::sendGate();
    const int free = gate.available();
    RawSock sock;
    ASSERT_TRUE(sock.connect(o.port()));
    const std::string req = "GET /api/v1/blob/" + job + "/0 HTTP/1.1\r\nHost: x\r\nX-Cbt-Group: " + o.group() +
                            "\r\nX-Cbt-From: feedfacecafebeef\r\n\r\n";
    ASSERT_TRUE(sock.sendAll(req));
    // The headers and the first body bytes: the send is under way.
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 1000) {
      int64_t n = sock.readSome(buf, sizeof buf, 20s);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(gate.available(), free - 1) << "still sending";
    sock.close();
    EXPECT_TRUE(eventually([&] { return gate.available() == free; }, 8s)) << "the send went on";
  }
}

}  // namespace
}  // namespace cuebolt::test
