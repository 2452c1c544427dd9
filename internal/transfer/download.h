#pragma once
// File bytes between nodes, and local copies, through the partial-file convention.
//
// The partial file of a final path is that path with ".cbtpart" appended, in the same
// folder. It holds the first bytes of the final file and nothing else, stays on disk
// across failed attempts and restarts so the next download resumes it, becomes the
// final file only by finish (one rename, after the whole file is verified) and goes
// only by discard.
//
// The blob protocol: GET <origin>/api/v1/blob/<job>/<idx>, with "Range: bytes=<n>-"
// when n bytes are already held. 206 continues the partial file, 200 is the whole
// file (also when a range was asked and ignored: the partial file starts over), 409
// means the origin's file changed, 416 empties the partial file. An origin that
// already knows the file's SHA-256 sends it along in the answer's X-Cbt-Sha256 header
// (64 lowercase hex digits), so the receiver need not ask for it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/files.h"
#include "transfer/fileio.h"
#include "transfer/httpget.h"
#include "transfer/io.h"
#include "transfer/limiter.h"

namespace cuebolt::transfer {

// The partial file of a final path.
fs::path partialPath(const fs::path& dest);

// Fetches url into the partial file of dest until it holds `size` bytes, resuming
// from what it holds, paced by the limiter, bound to localIP when given, and returns
// the SHA-256 (hex) of the whole file. The bytes are handed to the drive as they
// come, but not waited for at the end: syncPartial does that, so a caller can free
// what it holds for the download first. `idle` (0 or less: 30 s) is how long the body
// may deliver nothing before the download gives up with "mạng im lặng quá …".
// Reading, writing and hashing overlap on three threads through 8 MiB of buffers;
// the buffers and the writing, hashing and silence-watching threads are kept for
// the next download (two such sets at most), not made for each file. The last 2 MiB
// or less of an unpaced download take turns on the caller's thread.
// Whole buffers of a steady stream are written past the system's cache (O_DIRECT)
// where the file system takes that; the rest through it.
// Progress gets the bytes held (written), at most every 250 ms, the first piece of a
// call always, and once more at the end; it runs on the writing thread but never
// twice at once, and the last call is on the caller's. Throws:
//   ErrSourceChanged for 409 (the partial file stays); "range sai, tải lại từ đầu"
//   for 416 (the partial file is emptied); StatusError for any other unexpected
//   status; "máy gốc gửi thừa dữ liệu" for more bytes than `size`; "thiếu dữ liệu:
//   held/size byte" for a body that ends early; the context's error when ctx ends;
//   file and transport errors unchanged.
// When sentHash is given it gets the hash the origin sent along, or "" when it sent
// none, sent one that is no SHA-256, or no request was made. When keep is given, a
// complete partial file is handed over in it, still open (to sync it without
// opening it again); it is left as it was when the download fails.
std::string download(const Context& ctx, const std::string& url, const std::string& localIP,
                     const Header& header, const fs::path& dest, int64_t size, Limiter* limiter,
                     const Progress& progress, Duration idle, std::string* sentHash = nullptr,
                     File* keep = nullptr);

// The header an origin's answer names the file's SHA-256 in.
inline constexpr const char* kSentHashHeader = "X-Cbt-Sha256";
// Whether text is a SHA-256 as the nodes write it: 64 lowercase hex digits.
bool isSha256Hex(std::string_view text);

// Waits until the partial file of dest is on the drive (fsync). Throws its error.
void syncPartial(const fs::path& dest);

// Renames the partial file of dest to `as` (dest itself when empty), forgets its
// saved hash state and returns once the new name is on the drive (syncFolder). A file
// made at that name meanwhile is never replaced, unless `replace` says that file is
// one the new file is meant to take the place of: false then, and the partial file
// stays as it was. Throws the rename's or the sync's error; after a failed rename
// both files stay.
bool finish(const fs::path& dest, const fs::path& as = {}, bool replace = false);

// Removes the partial file of dest and forgets its saved hash state; errors ignored.
void discard(const fs::path& dest) noexcept;

// Copies src to dst through dst's partial file (never resumed, emptied first), paced
// and hashed as it goes, and renames it to dst at the end, its bytes and its name
// on the drive when it returns; a file made at dst meanwhile is never replaced (an
// error then). Returns the copy's SHA-256 (hex). On failure the
// partial file stays for the caller to discard. Progress gets the bytes copied, at
// most every 250 ms, the first piece always. A symbolic link at src is refused, not
// followed.
std::string copyLocal(const Context& ctx, const fs::path& src, const fs::path& dst, Limiter* limiter,
                      const Progress& progress);

}  // namespace cuebolt::transfer
