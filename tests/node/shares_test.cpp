/*
 * Exercises share paths in five steps: listing the other addresses and mounts of one share, naming
 * the network kind of its host, writing its state as JSON, cutting and rejoining clip paths, and
 * waiting for a share. The first four compare plain results, mostly from tables. The last starts
 * the wait on a second thread, looks for the message the item shows, then ends the wait and joins.
 * Mounted folders mean what the fixture's mount table says: z and y are mounts of the same Clips
 * share under two host addresses.
 */
#include "node/shares/shares.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/placement/placer.h"
#include "node/placement/resmgr.h"
#include "fake_origin.h"
#include "recv_rig.h"
#include "shares_fixture.h"
#include "sys/mounts.h"
#include "transfer/fileio.h"

namespace cuebolt::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Shares, ShareListAddsTheOtherAddressesAndMountsOfTheSameShare) {
  struct Case {
    const char* why;
    std::vector<std::string> hosts, share, want;
  } cases[] = {
      {"UNC share of one of the hosts: every host", {"10.0.0.5", "10.0.1.5"}, {"\\\\10.0.0.5\\Clips"},
       {"\\\\10.0.0.5\\Clips", "\\\\10.0.1.5\\Clips"}},
      {"host not among the machine's: no alternatives", {"10.0.0.5"}, {"\\\\nas\\Media"}, {"\\\\nas\\Media"}},
      {"forward slashes: as typed and in backslash form", {"10.0.0.5", "10.0.1.5"}, {"//10.0.0.5/Clips/x"},
       {"//10.0.0.5/Clips/x", "\\\\10.0.0.5\\Clips\\x", "\\\\10.0.1.5\\Clips\\x"}},
      {"host differing in case only is not listed twice", {"NAS"}, {"\\\\nas\\Media"}, {"\\\\nas\\Media"}},
      {"mounted folder: the other mount of the share with the same rest", {"10.0.0.5", "10.0.1.5"},
       {p("z/Show")}, {p("z/Show"), test::nativePath(p("y/Show"))}},
      {"mount of a host the machine does not have: nothing added", {"10.0.0.5"}, {p("z/Show")}, {p("z/Show")}},
      {"UNC without a share part is taken as it is", {"h"}, {"\\\\h"}, {"\\\\h"}},
  };
  for (const auto& c : cases) {
    RemoteRes r;
    r.hosts = c.hosts;
    r.share = c.share;
    EXPECT_EQ(shareList(r), c.want) << c.why;
  }
}

TEST_F(Shares, ShareKindFollowsTheSubnetOfTheHost) {
  netx::Iface lan{.name = "eth0", .label = "eth0", .kind = "ethernet", .ip = *netx::IPAddr::parse("10.0.0.2"),
                  .net = netx::IPNet{*netx::IPAddr::parse("10.0.0.0"), *netx::IPAddr::parse("255.255.255.0")}};
  struct Case {
    std::string path, host, kind;
  } cases[] = {
      {"\\\\10.0.0.5\\Clips", "10.0.0.5", "ethernet"},
      {"//10.0.0.5/Clips", "10.0.0.5", "ethernet"},
      {"\\\\10.0.1.5\\Clips", "10.0.1.5", "other"},  // no local subnet holds it
      {p("z/Show"), "10.0.0.5", "ethernet"},         // the host of the mount
      {"/srv/local", "", "other"},                   // not a share at all
      {"\\\\localhost\\x", "localhost", "other"},    // resolved, on no subnet here
  };
  for (const auto& c : cases) {
    auto k = shareKind(c.path, {lan});
    EXPECT_EQ(k.host, c.host) << c.path;
    EXPECT_EQ(k.kind, c.kind) << c.path;
  }
}

TEST_F(Shares, ShareStateJSONKeepsItsKeyOrderAndOmitsEmptyTexts) {
  // The dumped text is compared, not parsed values, so a changed key order fails here too.
  EXPECT_EQ(dumpJSON(toOJson(ShareState{.path = "\\\\h\\s", .host = "h", .kind = "ethernet", .ok = false, .err = "x"})),
            R"({"path":"\\\\h\\s","host":"h","kind":"ethernet","ok":false,"err":"x"})");
  ShareState bare{.path = "/m", .kind = "other", .ok = true};
  EXPECT_EQ(dumpJSON(toOJson(bare)), R"({"path":"/m","kind":"other","ok":true})");
  // Keys left out of the text must leave their fields empty on reading, or the round trip would
  // not compare equal.
  ShareState back;
  fromJSON(parseJSON(dumpJSON(toOJson(bare))), back);
  EXPECT_EQ(back, bare);
}

TEST(SharePaths, SplitAndRejoinInTheStyleOfTheClipPath) {
  // Empty pieces and "." are dropped, so the parts alone no longer tell a UNC path from a drive or
  // a slash path. That is why joinRoot also takes the clip path they came from.
  EXPECT_EQ(splitAnyPath("\\\\h\\s\\.\\a//b\\"), (std::vector<std::string>{"h", "s", "a", "b"}));
  EXPECT_EQ(splitAnyPath("D:/x\\y"), (std::vector<std::string>{"D:", "x", "y"}));
  struct Case {
    std::string like;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"\\\\nas\\media\\a.mov", {"nas", "media"}, "\\\\nas\\media"},
      {"//nas/media/a.mov", {"nas", "media"}, "\\\\nas\\media"},
      {"D:\\Shows\\a.mov", {"D:"}, "D:\\"},
      {"D:\\Shows\\Tour\\a.mov", {"D:", "Shows"}, "D:\\Shows"},
      {"/Users/stage/a.mov", {"Users", "stage"}, "/Users/stage"},
  };
  // A lone drive keeps its backslash, "D:\", because "D:" by itself means the current folder of
  // that drive on Windows. A UNC root comes back with backslashes even when the clip path used
  // slashes.
  for (const auto& c : cases) EXPECT_EQ(joinRoot(c.like, c.parts), c.want) << c.like;
}

TEST_F(Shares, ShareWaitsEndWithTheirItemAndTellWhatIsMissing) {
  {  // no share chosen: the item says so; the end of its task ends the wait
    AgentlessNode a({});
    auto job = a.rig.job("origin", 1, {{"a.mov", 1, "", ""}}, true);
    CancelScope scope(Context::background());
    std::thread waiter([&] { EXPECT_THROW(a.rig->waitShare(scope.ctx(), job.id, 0), Error); });
    // The message is awaited before the cancel; the other way round the wait could end before it
    // had said anything.
    EXPECT_TRUE(a.rig.waitMsg(job.id, 0, "chờ thư mục chia sẻ của máy này — chưa chọn thư mục chia sẻ của máy Máy A"));
    scope.cancel();
    waiter.join();
  }
  {  // a route naming a share that does not answer: a route wait, until the job goes
    AgentlessNode a({p("z")});
    auto job = a.rig.job("origin", 1, {{"a.mov", 1, "", ""}}, false);
    // The node's own share is mounted, so only the route's share can hold the item back. The route
    // is stored before the waiter starts and is there at its first look.
    a.rig->store().with(job.id, [&](JobRec& r) { r.job.routes[a.rig.self] = Route{"ethernet", "", "", "\\\\10.9.9.9\\Clips"}; });
    std::string err;
    std::thread waiter([&] {
      try {
        a.rig->waitShare(Context::background(), job.id, 0);
      } catch (const std::exception& e) {
        // Written by the waiter and read only after the join, so the string needs no lock.
        err = errorText(e);
      }
    });
    EXPECT_TRUE(a.rig.waitMsg(job.id, 0, "Chờ đường LAN — thư mục chia sẻ \\\\10.9.9.9\\Clips không trả lời"));
    auto it = a.rig.item(job.id, 0);
    EXPECT_TRUE(it.wait);
    EXPECT_EQ(it.link, "ethernet");
    // The background context is never cancelled; removing the job is what lets the waiter return,
    // and without it the join would hang.
    a.rig->store().remove(job.id);
    waiter.join();
    EXPECT_EQ(err, "lần gửi đã bị xoá");
  }
  {  // any other node does not wait
    test::RecvRig plain;
    auto job = plain.job("origin", 1, {{"a.mov", 1, "", ""}}, false);
    // Nothing could end a wait here, so the call has to return by itself.
    EXPECT_NO_THROW(plain->waitShare(Context::background(), job.id, 0));
    EXPECT_TRUE(plain->placer().pathHere("/anything/at/all"));
  }
}

}  // namespace
}  // namespace cuebolt::node
