// The media probe on arbitrary file contents. The first byte picks the file type the
// probe reads the rest as; the bytes go through a real file, as the probe only reads
// files.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "media/probe.h"

namespace {

const char* const kExts[] = {".mov", ".mp4", ".m4a", ".wav", ".aif", ".aiff", ".png", ".jpg", ".gif", ".dxv"};

std::string dirOnce() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return base + "/cuebolt-probe-fuzz-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kStem = dirOnce();
  if (size == 0) return 0;
  const std::string path = kStem + kExts[data[0] % std::size(kExts)];
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  cuebolt::fuzz::refusedWithError([&] { cuebolt::media::probe(path); });
  cuebolt::fuzz::refusedWithError([&] { cuebolt::media::isDxvMov(path); });
  std::remove(path.c_str());
  return 0;
}
