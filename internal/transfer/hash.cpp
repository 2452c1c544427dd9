#include "transfer/hash.h"

#include <fcntl.h>

#include <memory>
#include <vector>

#include "transfer/fileio.h"

namespace cuebolt::transfer {
namespace {
constexpr size_t kHashBuf = 1048576;
constexpr int64_t kSample = 65536;
}  // namespace

void copyHash(const Context& ctx, Sha256& h, Reader& r, Limiter* limiter, const Progress& progress,
              const std::function<Clock::time_point()>& now) {
  auto clock = now ? now : [] { return Clock::now(); };
  std::unique_ptr<char[]> buf(new char[kHashBuf]);
  auto mark = clock();
  int64_t total = 0;
  for (;;) {
    ctx.check();
    size_t k = r.read(buf.get(), kHashBuf);
    if (k == 0) return;
    h.update(buf.get(), k);
    waitOn(limiter, ctx, static_cast<int64_t>(k));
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
  File f(path, O_RDONLY);
  ::posix_fadvise(f.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  copyHash(ctx, h, f, limiter, progress);
  return h.hex();
}

FingerprintResult fingerprint(const fs::path& path) {
  File f(path, O_RDONLY);
  int64_t size = f.stat().st_size;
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
