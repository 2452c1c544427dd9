// Receiving from an origin that went silent before a connection completes: Linux
// leaves a connection to a listening port whose accept queue is full unanswered
// (Windows refuses it at once, so the origin is not silent there).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_origin.h"
#include "origin_rig.h"
#include "recv_rig.h"

namespace cuebolt::test {
namespace {

const std::string kLiveOrigin = "0a0b0c0d0e0f1011";

// An origin that went silent: a listening port whose only place in its accept queue
// is taken, so a connection to it is never completed, and never answered.
struct SilentPort {
  int fd = -1;
  int port = 0;
  std::vector<int> fill;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent port");
    port = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fill.push_back(c);
    }
  }
  ~SilentPort() {
    for (int c : fill) ::close(c);
    ::close(fd);
  }
};

TEST(Receive, ThousandsOfFilesFromASilentOriginWaitWithoutThreadsHoldBackNoOtherJobAndStopAtOnce) {
  RecvRig rig;
  rig.n->receiver().receiveTimes().giveUp = 1h;
  SilentPort silent;
  std::vector<RecvRig::File> files;
  for (int i = 0; i < 2000; ++i) files.push_back({"f" + std::to_string(i) + ".mov", 1000, ""});
  const int before = threadCount();
  auto dead = rig.job("1111111111111111", silent.port, files, true);
  for (int64_t i = 0; i < 2000; ++i) rig.n->receiver().startItem(dead.id, i);
  // Every item shows that it waits, most of them for their turn.
  EXPECT_EQ(rig.item(dead.id, 1999).msg, "đang chờ lượt nhận");
  EXPECT_TRUE(eventually([&] {
    for (int64_t i = 0; i < 2000; ++i)
      if (rig.item(dead.id, i).phase != "downloading") return false;
    return true;
  }));
  EXPECT_EQ(rig.n->receiver().runningCount(), 2000);
  EXPECT_LT(threadCount() - before, 300);

  FakeOrigin origin(patterned(5000));
  rig.knowPeer(kLiveOrigin, "Máy gốc", origin.port());
  auto live = rig.job(kLiveOrigin, origin.port(), {{"clip.mov", 5000, ""}}, true);
  rig.n->receiver().startItem(live.id, 0);
  // It waits for one attempt of the silent job at most.
  ASSERT_TRUE(rig.waitPhase(live.id, 0, "saved", 60s)) << rig.item(live.id, 0).msg;

  // At once: well under the 30 s a silent download waits before it gives up, with
  // room for an instrumented build on a loaded machine to end 2,000 waits.
  const auto t0 = Clock::now();
  rig.n->stop();
  EXPECT_LT(Clock::now() - t0, 15s);
}

}  // namespace
}  // namespace cuebolt::test
