#pragma once
// An in-process node on loopback that is the origin of jobs a test stores by hand:
// source files in a folder of the test, a job record with their sizes and times.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/jobs/hashes.h"
#include "node/jobs/jobs.h"
#include "node/receive/receiver.h"
#include "node/state/store.h"

namespace cuebolt::test {

// A node object on `home`, started on a free loopback port. Tests run side by side:
// a port taken by another test's node between its choice and the start is
// replaced by another one.
inline std::unique_ptr<node::Node> startNode(const fs::path& home) {
  test::setEnv("BOLTCUE_QUIET", "1");
  for (int attempt = 0;; ++attempt) {
    auto n = test::createNode(home.string(), false, freePort(), false);
    try {
      n->start();
      return n;
    } catch (const Error& e) {
      if (!e.is(node::ErrAlreadyRunning) || attempt >= 4) throw;
    }
  }
}

class OriginRig {
 public:
  OriginRig() { n = startNode(home.path()); }
  ~OriginRig() { n->stop(); }

  std::string group() { return n->cfg().get().group; }
  int port() const { return n->port(); }

  // A source file of the test with the given bytes.
  fs::path file(const std::string& name, const std::string& bytes) {
    auto p = src.path() / name;
    writeFileAtomic(p, bytes, 0644);
    return p;
  }

  // Stores a job made on this node from the given source files; the files' sizes
  // and modification times are taken as they are now.
  std::string addJob(const std::vector<fs::path>& files, bool keepMtime = true) {
    node::JobRec rec;
    rec.job.id = newId();
    rec.job.origin.id = n->id();
    for (size_t i = 0; i < files.size(); ++i) {
      node::FileSpec f;
      f.idx = static_cast<int64_t>(i);
      f.name = files[i].filename().string();
      f.size = static_cast<int64_t>(fs::file_size(files[i]));
      f.mtime = keepMtime ? node::mtimeNs(files[i]).value_or(0) : 0;
      rec.job.files.push_back(f);
      rec.src.push_back(files[i].string());
    }
    std::string id = rec.job.id;
    n->store().add(std::move(rec));
    return id;
  }

  Reply peer(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& method = "GET") {
    Call c;
    c.method = method;
    c.target = target;
    c.headers = {{"X-Cbt-Group", group()}, {"X-Cbt-From", "feedfacecafebeef"}};
    for (auto& h : headers) c.headers.push_back(h);
    c.timeout = 40s;
    return request(port(), c);
  }

  TempDir home, src;
  std::unique_ptr<node::Node> n;
};

// Bytes that differ at every position of a small file.
inline std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

}  // namespace cuebolt::test
