#include "transfer/hash.h"


#include <memory>
#include <vector>

#include "base/locks.h"
#include "transfer/fileio.h"

namespace cuebolt::transfer {
namespace {
constexpr size_t kHashBuf = 1048576;
constexpr int64_t kSample = 65536;

// Hash buffers outlive their file: a buffer this size is mapped afresh for every
// allocation, so hashing thousands of small files paid a map, a page fault per page
// and an unmap for each, more than the hashing itself. A few are kept for the next
// hashers; any more than that are freed.
class BufferPool {
 public:
  std::unique_ptr<char[]> take() CUEBOLT_EXCLUDES(mu_) {
    {
      MutexLock g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kHashBuf]);
  }
  void give(std::unique_ptr<char[]> b) CUEBOLT_EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 4;
  Mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_ CUEBOLT_GUARDED_BY(mu_);
};

BufferPool& hashBuffers() {
  static BufferPool* pool = new BufferPool;  // never destroyed: hashers may outlive static destruction
  return *pool;
}

struct PooledBuffer {
  std::unique_ptr<char[]> b = hashBuffers().take();
  ~PooledBuffer() { hashBuffers().give(std::move(b)); }
  char* get() const { return b.get(); }
};

}  // namespace

void copyHash(const Context& ctx, Sha256& h, Reader& r, Limiter* limiter, const Progress& progress,
              const std::function<Clock::time_point()>& now) {
  auto clock = now ? now : [] { return Clock::now(); };
  PooledBuffer buf;
  auto mark = clock();
  int64_t total = 0;
  for (;;) {
    ctx.check();
    size_t k = r.read(buf.get(), kHashBuf);
    if (k == 0) return;
    h.update(buf.get(), k);
    waitOn(limiter, ctx, static_cast<int64_t>(k), LimiterUse::Hash);
    total += static_cast<int64_t>(k);
    if (progress) {
      auto t = clock();
      if (t - mark > std::chrono::milliseconds(300)) {
        progress(total);
        mark = t;
      }
    }
  }
}

std::string hashFile(const Context& ctx, const fs::path& path, Limiter* limiter, const Progress& progress) {
  File f(path, kOpenRead | kOpenSequential);
  Sha256 h;
  copyHash(ctx, h, f, limiter, progress);
  return h.hex();
}

FingerprintResult fingerprint(const fs::path& path) {
  File f(path, kOpenRead);
  int64_t size = f.info().size;
  Sha256 h;
  auto head = std::to_string(size) + "|";
  h.update(head.data(), head.size());
  std::vector<int64_t> offsets;
  if (size <= kSample) {
    offsets.push_back(0);
  } else {
    offsets.push_back(0);
    for (int64_t k = 1; k <= 8; ++k) offsets.push_back(size * k / 9);
    offsets.push_back(size - kSample);
  }
  std::vector<char> buf(kSample);
  for (int64_t off : offsets) {
    size_t got = f.readAt(buf.data(), buf.size(), off);
    h.update(buf.data(), got);
  }
  return {h.hex().substr(0, 32), size};
}

}  // namespace cuebolt::transfer
