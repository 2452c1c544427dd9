// A probe that must not read the media data, counted by Linux's I/O accounting.
#include <gtest/gtest.h>

#include "probe_util.h"

namespace cuebolt::media {
namespace {

using namespace probetest;

// Bytes this process has read through read system calls so far.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long v = -1;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

TEST_F(ProbeTest, MovieHeaderBehindGigabytesOfMediaIsFoundWithoutReadingThem) {
  // A sparse file: a 64-bit mdat of 6 GiB, then the moov a renderer writes last.
  const uint64_t mediaBytes = 6ull << 30;
  auto path = (dir / "long.mov").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << kFtyp << be(1, 4) << "mdat" << be(16 + mediaBytes, 8);
  }
  fs::resize_file(path, kFtyp.size() + 16 + mediaBytes);
  {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::ate);
    out << moov({trak("vide", videoEntry("DXV3", 1920, 1080)), trak("soun", soundEntry("sowt", 2, 48000))});
  }
  ASSERT_GT(fs::file_size(path), mediaBytes);

  long long before = bytesRead();
  ASSERT_GE(before, 0) << "no I/O accounting in /proc/self/io";
  Info in = probe(path);
  long long read = bytesRead() - before;
  EXPECT_EQ(describe(in), "valid [DXV3] DXV/gpu 1920x1080 audio PCM 48000Hz 2ch");
  EXPECT_LT(read, 64 * 1024) << "the probe read media data";
  EXPECT_EQ(isDxvMov(path), std::make_pair(true, std::string("DXV .mov")));

  // The same file still being written (cut inside its moov) is unreadable.
  fs::resize_file(path, fs::file_size(path) - 20);
  bool bad = false;
  EXPECT_EQ(probeError(path, &bad), "không đọc được cấu trúc file");
  EXPECT_TRUE(bad);
}

}  // namespace
}  // namespace cuebolt::media
