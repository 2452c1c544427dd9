/*
 * Plays the window program's side of a Unix socket under a temporary runtime folder to check that
 * a close request arrives whole, and that sending reports false with no listener or no folder.
 */
#include "sys/window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "sys/process.h"
#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

TEST(WindowSocket, CloseReachesAListeningWindowProgram) {
  testing::TempDir run;
  testing::ScopedEnv xdg("XDG_RUNTIME_DIR", run.str());
  EXPECT_EQ(windowSocketPath(), run.str() + "/Cuebolt-window.sock");
  EXPECT_FALSE(sendWindowMessage(kWindowCloseMessage));  // no window open

  Fd srv(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, windowSocketPath().c_str());
  // Bound and listening before the thread starts, so the request can connect even if accept4 has
  // not run yet.
  ASSERT_EQ(::bind(srv.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv.get(), 1), 0);
  std::string got;
  std::thread window([&] {
    Fd c(::accept4(srv.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[64];
    ssize_t n;
    while ((n = ::read(c.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  closeAppWindow();
  // Returns only once the sender's end is closed, since the thread reads to end of file; after it,
  // got needs no lock.
  window.join();
  EXPECT_EQ(got, "close\n");
}

TEST(WindowSocket, NoRuntimeFolderMeansNoWindowSocket) {
  testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(windowSocketPath(), "");
  EXPECT_FALSE(sendWindowMessage(kWindowCloseMessage));
}

}  // namespace
}  // namespace cuebolt::sys
