// Uploads onto a drive that fills up: a small tmpfs mounted as the media folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness/harness.h"
#include "node/common/config.h"

namespace cuebolt::test {
namespace {

// A node whose media folder is a small drive of its own (a tmpfs of `size`).
struct SmallDrive {
  TempDir dir;
  fs::path media = dir / "media";
  bool mounted = false;
  explicit SmallDrive(const char* size) {
    fs::create_directories(media);
    mounted = ::mount("tmpfs", media.c_str(), "tmpfs", 0, size) == 0;
    auto store = node::loadConfig(dir / "cfg");
    store->update([&](node::Config& c) { c.mediaRoot = media.string(); });
  }
  ~SmallDrive() {
    if (mounted) ::umount2(media.c_str(), MNT_DETACH);
  }
};

// Every upload would leave less than the spare room the node keeps free.
TEST(UploadSpace, AFullDriveRefusesUploads) {
  SmallDrive drive("size=16m");
  if (!drive.mounted) GTEST_SKIP() << "mounting needs root";
  NodeProcess node({.dir = drive.dir / "cfg", .port = freePort()});
  Reply r;
  // The drive's figure may not be known for the very first upload.
  EXPECT_TRUE(eventually([&] {
    Call c;
    c.method = "POST";
    c.target = "/ui/upload?name=a.mov&batch=b";
    c.body = "tiny";
    c.headers = {{"X-Cbt-UI", "1"}};
    r = request(node.port(), c);
    return r.status == 507;
  }));
  EXPECT_EQ(r.json()["error"], "ổ đĩa không đủ chỗ");
}

// An upload of no declared length (chunked) is held to the same reserve as it grows,
// and what it wrote is removed when it is refused.
TEST(UploadSpace, AnUploadOfUnknownLengthStopsAtTheReserve) {
  // The node keeps 512 MiB free beyond a file: a little more than that is free here.
  SmallDrive drive("size=530m");
  if (!drive.mounted) GTEST_SKIP() << "mounting needs root";
  const fs::path& media = drive.media;
  NodeProcess node({.dir = drive.dir / "cfg", .port = freePort()});

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(node.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(k));
  });
  auto sendAll = [&](const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      ssize_t k = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  };
  bool sending =
      sendAll("POST /ui/upload?name=big.mov&batch=b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) +
              "\r\nX-Cbt-UI: 1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";  // 1 MiB
  for (int i = 0; i < 40 && sending; ++i) sending = sendAll(chunk);
  if (sending) sendAll("0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 507", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("ổ đĩa không đủ chỗ"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(media))
    EXPECT_FALSE(e.is_regular_file()) << "left on the drive: " << e.path();
}

}  // namespace
}  // namespace cuebolt::test
