#pragma once
// The upload tests' fixture: a node process with a guest password over a media folder
// of its own, and the page's upload calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness/harness.h"
#include "node/common/config.h"

namespace cuebolt::test {

class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(dir / "media"); }

  void start(const fs::path& mediaRoot) {
    media = mediaRoot;
    staging = media / ".Cuebolt-staging";
    {
      auto store = node::loadConfig(dir / "cfg");
      store->update([&](node::Config& c) {
        c.guestPass = "guest-record";
        c.mediaRoot = media.string();
      });
      cfg = store->get();
    }
    proc = std::make_unique<NodeProcess>(NodeProcess::Options{.dir = dir / "cfg", .port = freePort()});
    port = proc->port();
  }

  Reply upload(const std::string& q, const std::string& body, const std::string& guestCookie = "") {
    Call c;
    c.method = "POST";
    c.target = "/ui/upload" + q;
    c.body = body;
    c.headers = {{"X-Cbt-UI", "1"}};
    c.timeout = 30s;  // a resume may wait for the connection it replaces
    if (!guestCookie.empty()) {
      c.hostHeader = "show.example";  // not this machine: the cookie decides the role
      c.headers.emplace_back("Cookie", "cbts=" + guestCookie);
    }
    return request(port, c);
  }

  Reply part(const std::string& q) { return get(port, "/ui/upload/part" + q); }

  TempDir dir;
  fs::path media, staging;
  node::Config cfg;
  std::unique_ptr<NodeProcess> proc;
  int port = 0;
};

}  // namespace cuebolt::test
