#pragma once
// What the download tests share: a download from a test origin, and the text of a
// download that must fail.
#include <string>

#include "background.h"
#include "base/files.h"
#include "blob_server.h"
#include "testdir.h"
#include "transfer/download.h"
#include "transfer/errors.h"
#include "transfer/sha256.h"

namespace cuebolt::transfer::dltest {

using testing::BlobServer;
using testing::Conn;
using testing::Req;
using testing::cutOnceThenServe;
using testing::serveFile;

using test::kBg;
inline const Header kPeerHeaders = {{"X-Cbt-Group", {"g1"}}, {"X-Cbt-From", {"node-b"}}};

inline std::string get(const BlobServer& srv, const fs::path& dest, int64_t size, const Progress& progress = {},
                Duration idle = Duration::zero(), const Context& ctx = kBg, Limiter* limiter = nullptr) {
  return download(ctx, srv.url(), "", kPeerHeaders, dest, size, limiter, progress, idle);
}

// The error text of a download that must fail.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

inline int64_t sizeOf(const fs::path& p) { return static_cast<int64_t>(fs::file_size(p)); }

}  // namespace cuebolt::transfer::dltest
