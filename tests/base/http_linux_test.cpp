// Files the Linux kernel will not copy to a socket itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::request;
using test::Served;

// Most files of /proc have no page cache behind them: the kernel refuses to copy
// them to a socket, and their bytes go out read the ordinary way.
TEST(Server, AFileTheKernelWillNotSendGoesOutReadAndWritten) {
  const char* kFile = "/proc/self/cmdline";
  std::ifstream in(kFile, std::ios::binary);
  const std::string want{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(want.size(), 5u);
  {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int fd = ::open(kFile, O_RDONLY | O_CLOEXEC);
    off_t off = 0;
    errno = 0;
    EXPECT_EQ(::sendfile(pair[0], fd, &off, 4), -1) << "this kernel sends the file: the test shows nothing";
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
  }
  Served s([&](ResponseWriter& w, Request&) {
    int fd = ::open(kFile, O_RDONLY | O_CLOEXEC);
    w.header().set("Content-Length", std::to_string(want.size()));
    // Two pieces: the second starts where the first ended.
    w.sendFile(fd, 0, 5);
    w.sendFile(fd, 5, static_cast<int64_t>(want.size()) - 5);
    ::close(fd);
  });
  auto r = request(s.port(), Call{.target = "/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.body, want);
}

}  // namespace
}  // namespace cuebolt::http
