#pragma once
// Synthetic media files for the probe tests, and what the tests read back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "media/probe.h"
#include "sys/wide.h"

namespace cuebolt::media::probetest {

namespace fs = std::filesystem;

// ---- Writing synthetic files ------------------------------------------------

inline std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
inline std::string le(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = 0; i < n; ++i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

inline std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}
inline std::string box64(const std::string& type, const std::string& payload) {
  return be(1, 4) + type + be(16 + payload.size(), 8) + payload;
}

inline std::string trak(const std::string& handler, const std::string& entry) {
  std::string hdlr = box("hdlr", be(0, 4) + be(0, 4) + handler + std::string(12, '\0') + "x");
  std::string stsd = box("stsd", be(0, 4) + be(1, 4) + entry);
  std::string minf = box("minf", box("stbl", stsd));
  return box("trak", box("tkhd", std::string(84, '\0')) + box("mdia", hdlr + minf));
}

inline std::string videoEntry(const std::string& code, int w, int h) {
  std::string e = be(86, 4) + code + std::string(6, '\0') + be(1, 2) + std::string(16, '\0') +
                  be(w, 2) + be(h, 2);
  return e + std::string(86 - e.size(), '\0');
}

// A version 0 sound description: channels at byte 24, 16.16 rate at byte 32.
inline std::string soundEntry(const std::string& code, int channels, int rate) {
  return be(36, 4) + code + std::string(6, '\0') + be(1, 2) + be(0, 2) + be(0, 2) + be(0, 4) +
         be(channels, 2) + be(16, 2) + be(0, 2) + be(0, 2) + be(uint64_t(rate) << 16, 4);
}

// A version 2 sound description: the fixed-point field holds 1.0; the real rate is
// a 64-bit float at byte 40 and the channel count 32 bits at byte 48.
inline std::string soundEntryV2(const std::string& code, int channels, double rate) {
  uint64_t bits;
  std::memcpy(&bits, &rate, 8);
  return be(72, 4) + code + std::string(6, '\0') + be(1, 2) + be(2, 2) + be(0, 2) + be(0, 4) +
         be(3, 2) + be(16, 2) + be(0xFFFE, 2) + be(0, 2) + be(0x10000, 4) + be(72, 4) +
         be(bits, 8) + be(channels, 4) + be(0x7F000000, 4) + be(24, 4) + be(0, 4) + be(0, 4) +
         be(1, 4);
}

inline const std::string kFtyp = box("ftyp", "qt  " + be(0, 4) + "qt  ");

inline std::string moov(const std::vector<std::string>& traks) {
  std::string p = box("mvhd", std::string(100, '\0'));
  for (auto& t : traks) p += t;
  return box("moov", p);
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: two runs of the suite on one machine must not share a folder.
    dir = fs::path(::testing::TempDir()) /
          ("media-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + newId());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes the file and gives its path as the UTF-8 text the probe takes.
  std::string write(const std::string& name, const std::string& data) {
    auto p = dir / sys::pathFromUtf8(name);
    std::ofstream(p, std::ios::binary) << data;
    return sys::utf8FromPath(p);
  }

  fs::path dir;
};

inline std::string probeError(const std::string& path, bool* bad = nullptr) {
  try {
    probe(path);
  } catch (const Error& e) {
    if (bad) *bad = e.is(ErrBadStructure);
    return e.text();
  }
  return "";
}

inline std::string describe(const Info& in) {
  std::ostringstream s;
  s << (in.valid ? "valid" : "invalid") << " [" << in.fourCc << "] " << in.codec << "/" << in.decodeClass
    << " " << in.width << "x" << in.height;
  if (in.audio) s << " audio " << in.audioCodec << " " << in.sampleRate << "Hz " << in.channels << "ch";
  return s.str();
}

}  // namespace cuebolt::media::probetest
