#include "transfer/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/locks.h"
#include "base/text.h"
#include "sys/self.h"
#include "sys/wide.h"
#include "transfer/errors.h"
#include "transfer/fileio.h"
#include "transfer/hash.h"
#include "transfer/parthash.h"
#include "transfer/sha256.h"

namespace cuebolt::transfer {
namespace {

constexpr size_t kBuf = 1048576;
// What is left of a body up to this size, unpaced, is read, written and hashed on the
// caller's thread: for a small file, handing each piece between three threads (and
// making them) costs more than overlapping the steps gains, most of all on a busy
// machine, where every hand-over waits for a free core.
constexpr int64_t kOneThread = 2 << 20;
constexpr size_t kOneThreadBuf = 256 << 10;
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr auto kDefaultIdle = std::chrono::seconds(30);

// The buffers of small bodies, kept for the next file. A buffer of its own for each
// file made the allocator grow the thread's heap for it and shrink it again after:
// every shrink hands pages back with a flush of the memory maps on every core that
// runs the process, and the next file faults fresh pages in. With thousands of
// small files that was a good part of a receiver's processor time per file.
class SmallBuffers {
 public:
  static constexpr size_t kKept = 16;  // more than small files are ever received at once

  std::unique_ptr<char[]> take() {
    {
      MutexLock g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kOneThreadBuf]);
  }
  void give(std::unique_ptr<char[]> b) {
    MutexLock g(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_ CUEBOLT_GUARDED_BY(mu_);
};

SmallBuffers& smallBuffers() {
  static SmallBuffers* pool = new SmallBuffers();  // shared by every download, never torn down
  return *pool;
}

// A buffer of the pool, given back when the download ends.
struct SmallBuffer {
  std::unique_ptr<char[]> p = smallBuffers().take();
  ~SmallBuffer() { smallBuffers().give(std::move(p)); }
  char* get() const { return p.get(); }
};

// The first n bytes of a reader.
struct Prefix final : Reader {
  Reader& r;
  int64_t left;
  Prefix(Reader& r, int64_t n) : r(r), left(n) {}
  size_t read(char* p, size_t n) override {
    if (left <= 0) return 0;
    size_t k = r.read(p, std::min<size_t>(n, static_cast<size_t>(left)));
    left -= static_cast<int64_t>(k);
    return k;
  }
};

// Runs fn when the scope ends, unless disarmed.
template <class F>
struct OnExit {
  F fn;
  bool armed = true;
  ~OnExit() {
    if (armed) fn();
  }
};
template <class F>
OnExit(F) -> OnExit<F>;

// Calls progress for the first piece and then at most every 250 ms.
struct Reporter {
  const Progress& progress;
  bool reported = false;
  Clock::time_point last{};
  void operator()(int64_t total) {
    if (!progress) return;
    auto now = Clock::now();
    if (reported && now - last <= kReportEvery) return;
    reported = true;
    last = now;
    progress(total);
  }
};

// Hands a file's new bytes to the drive as they are written, a window at a time, and
// waits for the window before: the dirty pages of a big file stay bounded, and the
// final sync has little left to do. Advice only: its errors are the final sync's.
struct Writeback {
  static constexpr int64_t kWindow = 8 << 20;
  File& f;
  int64_t started;       // bytes before this offset have been handed over
  int64_t previous = -1;  // the start of the window handed over before, if any
  void wrote(int64_t held) {
    if (held - started < kWindow) return;
    f.startWriteback(started, held - started);
    if (previous >= 0) f.awaitWriteback(previous, started - previous);
    previous = started;
    started = held;
  }
};

// Writes a download's pieces, straight to the drive where the file system takes it.
// Through the cache, every byte of a big file was copied once more into the system's
// cache and written back from there: that copy and write-back were the largest share
// of a receiver's processor time, and it competes with the sender and the hashing
// for the same cores. A piece goes straight only when it starts and ends on the
// boundary (a buffer filled whole does); any other (the last of a file, the first of
// a resumed one) goes through the cache. Nothing changes for the final sync: the
// bytes written through the cache and the file's own records still need it.
struct PieceWriter {
  File& f;
  bool straight;  // false once the file system would not take a write straight
  void write(const char* p, size_t n, int64_t at) {
    const bool aligned = straight && at % static_cast<int64_t>(kDirectAlign) == 0 && n % kDirectAlign == 0 &&
                         reinterpret_cast<std::uintptr_t>(p) % kDirectAlign == 0;
    if (aligned != f.direct() && !f.setDirect(aligned)) straight = false;
    f.write(p, n);
    if (aligned && !f.direct()) straight = false;  // refused after all: the rest through the cache
  }
};

// The bytes read from the socket go through a few buffers to a writing thread and
// from it to a hashing thread, so reading the next piece, writing this one and
// hashing the one before run at once rather than in turn on one thread. A buffer is
// filled again only once it is hashed, and only written bytes are hashed: whatever
// ends the run, the hash describes exactly what the writer put in the file. The
// writer's failure ends the run: next() gives no more buffers and close() gives the
// error. A third thread watches for silence: when no byte has moved (mark()) for
// the run's idle limit, it calls the run's onIdle once.
//
// The buffers and threads outlive a download: a run is one download, and the next
// download takes the same Stages (see StagesPool). Made afresh for every file, the
// 8 MiB of buffers were mapped and faulted in and unmapped again, and three threads
// started and ended, for each one: with a show's folder of mid-size clips that was
// most of what a receiver spent per file.
class Stages {
 public:
  using Step = std::function<void(const char*, size_t)>;
  static constexpr uint64_t kSlots = 8;

  Stages() : mem_(static_cast<char*>(::operator new[](kSlots * kBuf, std::align_val_t(kDirectAlign)))) {
    writer_ = std::thread([this] { loop(&Stages::runWriter); });
    hasher_ = std::thread([this] { loop(&Stages::runHasher); });
    watcher_ = std::thread([this] { loop(&Stages::runWatcher); });
  }
  ~Stages() {
    close();
    {
      MutexLock g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    watchCv_.notify_all();
    writer_.join();
    hasher_.join();
    watcher_.join();
  }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  // Starts a run. onWriteError runs on the writer's thread when its step throws, and
  // onIdle on the watcher's after `idle` without a byte moved (both to end a read
  // that would otherwise wait for the network). The steps are used until close().
  void begin(Step write, Step hash, std::function<void()> onWriteError, Duration idle, std::function<void()> onIdle) {
    {
      MutexLock g(mu_);
      write_ = std::move(write);
      hash_ = std::move(hash);
      onWriteError_ = std::move(onWriteError);
      onIdle_ = std::move(onIdle);
      idle_ = idle;
      put_ = written_ = hashed_ = 0;
      closed_ = writerDone_ = hasherDone_ = watcherDone_ = false;
      err_ = nullptr;
      ++run_;
    }
    mark();
    cv_.notify_all();
    watchCv_.notify_all();
  }

  // Bytes moved: the silence starts again.
  void mark() {
    MutexLock g(markMu_);
    mark_ = Clock::now();
  }

  // A free buffer of kBuf bytes (starting on kDirectAlign), or nullptr once the writer
  // has failed.
  char* next() {
    UniqueLock lk(mu_);
    cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return err_ || put_ - hashed_ < kSlots; });
    if (err_) return nullptr;
    return slot(put_);
  }

  // Hands the buffer from next(), now holding n bytes, to the writer.
  void put(size_t n) {
    {
      MutexLock g(mu_);
      len_[put_ % kSlots] = n;
      ++put_;
    }
    cv_.notify_all();
  }

  // Ends the run: waits until every buffer handed over is written and hashed, or the
  // writer has failed, and the watcher has let go, and returns the writer's error
  // (null when none). The steps are dropped: nothing of the run is called after.
  std::exception_ptr close() {
    UniqueLock lk(mu_);
    if (run_ == closedRun_) return nullptr;
    closed_ = true;
    lk.unlock();
    cv_.notify_all();
    watchCv_.notify_all();
    lk.lock();
    cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return writerDone_ && hasherDone_ && watcherDone_; });
    closedRun_ = run_;
    write_ = nullptr;
    hash_ = nullptr;
    onWriteError_ = nullptr;
    onIdle_ = nullptr;
    return std::exchange(err_, nullptr);
  }

 private:
  char* slot(uint64_t i) { return mem_.get() + (i % kSlots) * kBuf; }

  // A thread's life: each run it has not served yet, until the Stages ends.
  void loop(void (Stages::*serve)()) {
    uint64_t served = 0;
    for (;;) {
      {
        UniqueLock lk(mu_);
        cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return quit_ || run_ != served; });
        if (quit_) return;
        served = run_;
      }
      (this->*serve)();
    }
  }

  void runWriter() {
    for (;;) {
      uint64_t i;
      uint64_t count = 1;
      size_t n;
      {
        UniqueLock lk(mu_);
        cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return written_ < put_ || closed_; });
        if (written_ == put_) break;
        i = written_;
        n = len_[i % kSlots];
        // Full buffers that follow in memory go in the same write: written past the
        // cache, each write waits for the drive, and fewer, larger ones wait less.
        // One write at a time is all a file being appended to gets anyway: ext4 holds
        // the file's lock through a straight write that makes it longer, so a second
        // writer would only queue behind the first (measured: each write took twice
        // as long, the file no less).
        while (written_ + count < put_ && (i + count) % kSlots != 0 && n == count * kBuf) {
          n += len_[(i + count) % kSlots];
          ++count;
        }
      }
      try {
        write_(slot(i), n);
      } catch (...) {
        {
          MutexLock g(mu_);
          err_ = std::current_exception();
        }
        onWriteError_();
        break;
      }
      {
        MutexLock g(mu_);
        written_ += count;
      }
      cv_.notify_all();
    }
    {
      MutexLock g(mu_);
      writerDone_ = true;
    }
    cv_.notify_all();
  }

  void runHasher() {
    for (;;) {
      uint64_t i;
      size_t n;
      {
        UniqueLock lk(mu_);
        cv_.wait(lk.native(), [&]() CUEBOLT_REQUIRES(mu_) { return hashed_ < written_ || writerDone_; });
        if (hashed_ == written_) break;
        i = hashed_;
        n = len_[i % kSlots];
      }
      hash_(slot(i), n);
      {
        MutexLock g(mu_);
        ++hashed_;
      }
      cv_.notify_all();
    }
    {
      MutexLock g(mu_);
      hasherDone_ = true;
    }
    cv_.notify_all();
  }

  // Looks every second whether the run has been silent too long; ends with the run.
  void runWatcher() {
    bool fired = false;
    UniqueLock lk(mu_);
    for (;;) {
      watchCv_.wait_for(lk.native(), std::chrono::seconds(1), [&]() CUEBOLT_REQUIRES(mu_) { return closed_; });
      if (closed_) break;
      if (fired) continue;
      Clock::time_point last;
      {
        MutexLock g(markMu_);
        last = mark_;
      }
      if (Clock::now() - last > idle_) {
        fired = true;
        lk.unlock();
        onIdle_();  // the run cannot end meanwhile: close() waits for this thread
        lk.lock();
      }
    }
    watcherDone_ = true;
    lk.unlock();
    cv_.notify_all();
  }

  struct AlignedFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(kDirectAlign)); }
  };
  std::unique_ptr<char[], AlignedFree> mem_;  // each slot starts on kDirectAlign
  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watchCv_;  // only the watcher waits on it: the hand-overs never wake it
  // The run's steps: set by begin and dropped by close, both under mu_; the threads
  // call them in between, without it.
  Step write_;
  Step hash_;
  std::function<void()> onWriteError_;
  std::function<void()> onIdle_;
  Duration idle_ CUEBOLT_GUARDED_BY(mu_){};
  size_t len_[kSlots] CUEBOLT_GUARDED_BY(mu_) = {};
  uint64_t run_ CUEBOLT_GUARDED_BY(mu_) = 0;        // runs begun
  uint64_t closedRun_ CUEBOLT_GUARDED_BY(mu_) = 0;  // the last run closed
  uint64_t put_ CUEBOLT_GUARDED_BY(mu_) = 0;        // buffers handed over
  uint64_t written_ CUEBOLT_GUARDED_BY(mu_) = 0;    // of them, written
  uint64_t hashed_ CUEBOLT_GUARDED_BY(mu_) = 0;     // of them, hashed (never more than written)
  bool closed_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool writerDone_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool hasherDone_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool watcherDone_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool quit_ CUEBOLT_GUARDED_BY(mu_) = false;
  std::exception_ptr err_ CUEBOLT_GUARDED_BY(mu_);
  Mutex markMu_;
  Clock::time_point mark_ CUEBOLT_GUARDED_BY(markMu_);
  std::thread writer_;
  std::thread hasher_;
  std::thread watcher_;
};

// The Stages kept between downloads: as many as downloads of large bodies ran at
// once lately (a node receives through two places), up to kKept. A download takes
// one (made when none is free) and gives it back when it ends. A child forked from
// the process (tests do) has none of the threads of the kept ones: it leaves them
// alone and makes its own.
class StagesPool {
 public:
  static constexpr size_t kKept = 2;

  std::unique_ptr<Stages> take() {
    {
      MutexLock g(mu_);
      if (const int64_t self = sys::processId(); self != owner_) {
        for (auto& s : free_) (void)s.release();  // their threads are the parent's: never joined here
        free_.clear();
        owner_ = self;
      }
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<Stages>();
  }
  void give(std::unique_ptr<Stages> s) {
    {
      MutexLock g(mu_);
      if (free_.size() < kKept && owner_ == sys::processId()) {
        free_.push_back(std::move(s));
        return;
      }
    }
    s.reset();  // one too many: its threads end here, outside the lock
  }

 private:
  Mutex mu_;
  int64_t owner_ CUEBOLT_GUARDED_BY(mu_) = sys::processId();  // the process the kept ones run in
  std::vector<std::unique_ptr<Stages>> free_ CUEBOLT_GUARDED_BY(mu_);
};

StagesPool& stagesPool() {
  static StagesPool* pool = new StagesPool();  // shared by every download, never torn down
  return *pool;
}

// A run on Stages of the pool: closed and given back when the download ends, before
// what its steps use goes.
class StagesRun {
 public:
  StagesRun(Stages::Step write, Stages::Step hash, std::function<void()> onWriteError, Duration idle,
            std::function<void()> onIdle)
      : s_(stagesPool().take()) {
    s_->begin(std::move(write), std::move(hash), std::move(onWriteError), idle, std::move(onIdle));
  }
  ~StagesRun() {
    s_->close();
    stagesPool().give(std::move(s_));
  }
  StagesRun(const StagesRun&) = delete;
  StagesRun& operator=(const StagesRun&) = delete;
  Stages* operator->() const { return s_.get(); }

 private:
  std::unique_ptr<Stages> s_;
};
// A file system that will not open a file in the way asked (gvfs over SMB answers
// "operation not supported" to a read-write open of an existing file).
bool refused(const std::exception_ptr& e) {
  int err = sysErrno(e);
  return err == EOPNOTSUPP || err == ENOTSUP;
}

// The partial file as a download writes it. Most file systems open it for reading
// and writing. Some network mounts refuse to open an existing file that way but take
// opens for appending and for emptying (gvfs, which the README names for shares
// opened in the desktop session): there the held bytes are read through an open of
// their own and the new bytes appended, which puts them at the same offset. A mount
// that refuses appending too starts the part again, from an emptied file.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {
    try {
      f = File(path_, kOpenReadWrite | kOpenCreate | kOpenNoFollow, 0644);  // a link planted there is refused (ELOOP)
      return;
    } catch (...) {
      if (!refused(std::current_exception())) throw;
    }
    writeOnly_ = kOpenWrite | kOpenAppend;
    try {
      f = File(path_, writeOnly_ | kOpenCreate | kOpenNoFollow, 0644);
    } catch (...) {
      if (!refused(std::current_exception())) throw;
      writeOnly_ = kOpenWrite;
      f = File(path_, writeOnly_ | kOpenCreate | kOpenTruncate | kOpenNoFollow, 0644);
    }
  }

  File f;

  // Whether the download may write it straight to the drive: not through the write-only
  // opens kept for the mounts that refuse others (gvfs and the like), which are left
  // as they were.
  bool straightWrites() const { return writeOnly_ == 0; }

  // Empties the file; the next byte written is its first.
  void empty() {
    if (writeOnly_ == 0) {
      f.truncate(0);
      f.seek(0);
      return;
    }
    f = File(path_, writeOnly_ | kOpenTruncate | kOpenNoFollow, 0644);
  }

  // Feeds the first `held` bytes of the file to h; false when the file system will
  // not let them be read (the part must start again).
  bool hashHeld(const Context& ctx, Sha256& h, int64_t held) {
    if (writeOnly_ == 0) {
      f.seek(0);
      Prefix bytes(f, held);
      copyHash(ctx, h, bytes, nullptr, nullptr);
      return true;
    }
    File r;
    try {
      r = File(path_, kOpenRead | kOpenNoFollow);
    } catch (...) {
      if (!refused(std::current_exception())) throw;
      return false;
    }
    Prefix bytes(r, held);
    copyHash(ctx, h, bytes, nullptr, nullptr);
    return true;
  }

 private:
  fs::path path_;
  unsigned writeOnly_ = 0;  // the open flags when the file is written through a write-only open
};

}  // namespace

fs::path partialPath(const fs::path& dest) {
  fs::path p = dest;
  p += ".cbtpart";
  return p;
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string download(const Context& ctx, const std::string& url, const std::string& localIP,
                     const Header& header, const fs::path& dest, int64_t size, Limiter* limiter,
                     const Progress& progress, Duration idle, std::string* sentHash, File* keep) {
  if (sentHash) sentHash->clear();
  const fs::path part = partialPath(dest);
  const std::string key = sys::utf8FromPath(part);
  PartFile pf(part);
  File& f = pf.f;
  auto st = f.info();
  int64_t held = st.size;
  if (size < held) {
    pf.empty();
    held = 0;
  }

  Sha256 h;
  if (held > 0 && !partHashLoad(key, st, h)) {
    // No state matches what the file holds (a restart, or the file was touched):
    // hash its bytes once, unpaced, before asking for the rest.
    h.reset();
    if (!pf.hashHeld(ctx, h, held)) {
      h.reset();
      pf.empty();
      held = 0;
    }
  }

  // From here the saved state always describes what the file holds, except after a
  // failed write, which leaves the file's last bytes in doubt.
  OnExit save{[&] { partHashSave(key, f, h); }};
  // A complete file goes to the caller that asked for it still open (its state
  // saved first), so syncing it takes no second open.
  auto complete = [&] {
    if (keep) {
      save.armed = false;
      partHashSave(key, f, h);
      *keep = std::move(f);
    }
    return h.hex();
  };

  if (held == size) return complete();
  if (held > 0) f.seek(held);  // an empty file is read and written from its start already

  const bool ranged = held > 0;
  const Duration idleLimit = idle > Duration::zero() ? idle : Duration(kDefaultIdle);
  // On one thread, with no pacing, only the socket can be silent: its reads are bounded
  // by the idle limit instead of a watchdog's.
  const bool oneThread = size - held <= kOneThread && (!limiter || limiter->rate() == 0);
  Context child = ctx.child();
  Header hdr = header;
  if (ranged) hdr["Range"] = {fmt::format("bytes={}-", held)};
  HttpOptions opt;
  opt.localIP = localIP;
  opt.reuse = true;  // the next file of a job mostly comes from the same origin
  if (oneThread) opt.readIdle = idleLimit;
  HttpGet get(child, url, hdr, opt);

  int code = get.status();
  if (code == 206 && ranged) {
    // continues the partial file at byte `held`
  } else if (code == 200 && !ranged) {
    // the whole file
  } else if (code == 200) {
    // The origin ignored the range: start over from byte 0 within this call.
    pf.empty();
    h.reset();
    held = 0;
  } else if (code == 409) {
    throw Error(ErrSourceChanged, ErrSourceChanged.name, 409);
  } else if (code == 416) {
    pf.empty();
    throw Error("range sai, tải lại từ đầu");
  } else {
    throw StatusError(code, get.readUpTo(512));
  }
  if (sentHash) {
    std::string sent = get.header(kSentHashHeader);
    if (isSha256Hex(sent)) *sentHash = std::move(sent);
  }

  LimitedReader body(child, &get, limiter);
  Reporter report{progress};
  Writeback writeback{f, held};
  if (oneThread) {
    SmallBuffer buf;
    while (held < size) {
      size_t k;
      try {
        k = body.read(buf.get(), kOneThreadBuf);
      } catch (const Error& e) {
        if (!ctx.done() && e.timeout()) throw Error("mạng im lặng quá " + formatDuration(idleLimit));
        throw;
      }
      if (k == 0) break;
      if (held + static_cast<int64_t>(k) > size) throw Error("máy gốc gửi thừa dữ liệu");
      try {
        f.write(buf.get(), k);
      } catch (...) {
        save.armed = false;
        throw;
      }
      h.update(buf.get(), k);
      held += static_cast<int64_t>(k);
      writeback.wrote(held);
      report(held);
    }
    if (held < size) throw Error(fmt::format("thiếu dữ liệu: {}/{} byte", held, size));
    if (progress) progress(held);
    return complete();
  }

  // `held` counts written bytes and belongs to the writer until stages->close();
  // `got` counts the bytes read. The idle watch: silence longer than the limit cancels
  // the request. Time spent waiting on the limiter counts too: only bytes read or
  // written move the mark.
  int64_t got = held;
  PieceWriter pieces{f, pf.straightWrites()};
  StagesRun stages(
      [&](const char* p, size_t k) {
        try {
          pieces.write(p, k, held);
        } catch (...) {
          save.armed = false;
          throw;
        }
        held += static_cast<int64_t>(k);
        writeback.wrote(held);
        stages->mark();
        report(held);
      },
      [&](const char* p, size_t k) { h.update(p, k); }, [&] { child.cancel(); }, idleLimit,
      [&] { child.cancel(); });
  auto writerError = [&] {
    if (auto e = stages->close()) std::rethrow_exception(e);
  };
  // A buffer is filled before it goes on while more bytes are already waiting, so the
  // pieces of a steady stream start and end on the boundary of straight writes (the
  // first of a resumed file ends on it); once the origin has sent nothing more, what
  // came goes on at once, so bytes of a stalled stream are written and reported as
  // before. Bytes read before a failure are written all the same.
  bool ended = false;
  while (got < size && !ended) {
    char* buf = stages->next();
    if (!buf) break;  // the writer failed: close() gives its error
    const size_t room = kBuf - static_cast<size_t>(got % static_cast<int64_t>(kDirectAlign));
    size_t filled = 0;
    auto handOver = [&] {
      if (filled == 0) return;
      stages->put(filled);
      got += static_cast<int64_t>(filled);
      filled = 0;
    };
    while (filled < room && got + static_cast<int64_t>(filled) < size) {
      size_t k;
      try {
        k = body.read(buf + filled, room - filled);
      } catch (...) {
        handOver();
        writerError();
        if (!ctx.done() && child.done()) throw Error("mạng im lặng quá " + formatDuration(idleLimit));
        throw;
      }
      if (k == 0) {
        ended = true;
        break;
      }
      if (got + static_cast<int64_t>(filled + k) > size) {
        handOver();
        writerError();
        throw Error("máy gốc gửi thừa dữ liệu");
      }
      filled += k;
      stages->mark();
      if (filled < room && !get.bytesWaiting()) break;
    }
    handOver();
  }
  writerError();
  if (held < size) throw Error(fmt::format("thiếu dữ liệu: {}/{} byte", held, size));
  if (progress) progress(held);
  return complete();
}

void syncPartial(const fs::path& dest) {
  File f(partialPath(dest), kOpenRead | kOpenNoFollow);
  f.sync();
}

bool finish(const fs::path& dest, const fs::path& as, bool replace) {
  auto part = partialPath(dest);
  const fs::path& name = as.empty() ? dest : as;
  if (replace) {
    renameFile(part, name);
  } else if (!renameNoReplace(part, name)) {
    return false;
  }
  partHashDrop(sys::utf8FromPath(part));
  syncFolder(name.parent_path());
  return true;
}

void discard(const fs::path& dest) noexcept {
  auto part = partialPath(dest);
  partHashDrop(sys::utf8FromPath(part));
  std::error_code ec;
  fs::remove(part, ec);
}

std::string copyLocal(const Context& ctx, const fs::path& src, const fs::path& dst, Limiter* limiter,
                      const Progress& progress) {
  // A link put in the source's place is not followed: what is copied is the file
  // that was chosen, or nothing.
  File in(src, kOpenRead | kOpenSequential | kOpenNoFollow);
  auto part = partialPath(dst);
  File out(part, kOpenReadWrite | kOpenCreate | kOpenTruncate | kOpenNoFollow, 0644);
  Sha256 h;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Reporter report{progress};
  int64_t total = 0;
  for (;;) {
    ctx.check();
    size_t k = in.read(buf.get(), kBuf);
    if (k == 0) break;
    waitOn(limiter, ctx, static_cast<int64_t>(k), LimiterUse::Receive);
    out.write(buf.get(), k);
    h.update(buf.get(), k);
    total += static_cast<int64_t>(k);
    report(total);
  }
  out.sync();
  out.close();
  if (!renameNoReplace(part, dst)) throw Error("đã có file khác mang tên " + sys::utf8FromPath(dst));
  syncFolder(dst.parent_path());
  return h.hex();
}

}  // namespace cuebolt::transfer
