// The peer client's use of the system's event loops, counted where Linux makes them
// (epoll_create1, stood in for through the dynamic linker).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "peerclient_rig.h"

namespace {
// Event loops (epoll instances) made by the calling thread, counted at the system
// call: a peer call must not make one of its own each time.
thread_local int epollsMade = 0;
}  // namespace

// Stands in for the C library's function of that name, so it keeps that name.
extern "C" int epoll_create1(int flags) {  // NOLINT(readability-identifier-naming)
  using Fn = int (*)(int);
  static const Fn kReal = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "epoll_create1"));
  ++epollsMade;
  return kReal(flags);
}

namespace cuebolt::node {
namespace {

TEST_F(PeerClientTest, SequentialCallsShareOneConnectionAndOneEventLoop) {
  ScriptedPeer peer(echoTarget);
  know({"127.0.0.1"}, peer.port());
  const int loopsBefore = epollsMade;
  for (int i = 0; i < 8; ++i) {
    std::string got;
    const std::string path = "/api/v1/call/" + std::to_string(i);
    client.peerCall(Context::background(), "p1", "GET", path, {}, 5s, decodeInto(got));
    EXPECT_EQ(got, path);
  }
  EXPECT_EQ(peer.accepted(), 1);
  // This thread's loop may be made by the first of them, never once per call.
  EXPECT_LE(epollsMade - loopsBefore, 1);
}

}  // namespace
}  // namespace cuebolt::node
