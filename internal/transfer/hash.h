#pragma once
// File hashes and fingerprints.
//
// A file hash is the SHA-256 of the whole file as 64 lowercase hexadecimal
// characters: what a receiver proves a transfer by. A fingerprint is a cheap sampled
// identity: the first 32 hexadecimal characters of a SHA-256 over the file's size in
// decimal, "|", and up to ten 64 KiB samples at fixed fractions of the file. Two files
// of one size that differ only outside the samples share a fingerprint; only the
// hash tells them apart.
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "transfer/io.h"
#include "transfer/limiter.h"
#include "transfer/sha256.h"

namespace cuebolt::transfer {

// The SHA-256 of a whole file, read once in 1 MiB steps, paced by the limiter when
// one is given. Progress gets the bytes hashed so far, at most every 300 ms (a run
// shorter than that reports nothing). Throws the open or read error, the context's
// error (tested before every read) or a failed wait; there is no partial hash.
std::string hashFile(const Context& ctx, const fs::path& path, Limiter* limiter,
                     const Progress& progress = {});

// The loop under hashFile: feeds h with everything r yields. `now` is the clock of the
// progress reports (the steady clock when not given).
void copyHash(const Context& ctx, Sha256& h, Reader& r, Limiter* limiter, const Progress& progress,
              const std::function<Clock::time_point()>& now = {});

struct FingerprintResult {
  std::string fp;    // 32 lowercase hexadecimal characters
  int64_t size = 0;  // the file's size when it was sampled
};

// The sampled identity of a file; reads at most 640 KiB whatever its size. Throws
// the open, status or read error; there is no partial fingerprint.
FingerprintResult fingerprint(const fs::path& path);

}  // namespace cuebolt::transfer
