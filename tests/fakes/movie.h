#pragma once
// Media files of the kind a composition plays: small QuickTime files whose headers
// the node's probe reads, for fixtures and files sent in tests.
#include <cstddef>
#include <cstdint>
#include <string>

namespace cuebolt::test {

namespace mov {
inline std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}
inline std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}
// A QuickTime file with one video track of the given four-character code and size.
inline std::string video(const std::string& code, int w, int h, size_t body = 4000) {
  std::string e = be(86, 4) + code + std::string(6, '\0') + be(1, 2) + std::string(16, '\0') + be(w, 2) + be(h, 2);
  e += std::string(86 - e.size(), '\0');
  std::string hdlr = box("hdlr", be(0, 4) + be(0, 4) + "vide" + std::string(12, '\0') + "x");
  std::string stsd = box("stsd", be(0, 4) + be(1, 4) + e);
  std::string trak =
      box("trak", box("tkhd", std::string(84, '\0')) + box("mdia", hdlr + box("minf", box("stbl", stsd))));
  std::string moov = box("moov", box("mvhd", std::string(100, '\0')) + trak);
  return box("ftyp", "qt  " + be(0, 4) + "qt  ") + moov + box("mdat", std::string(body, 'x'));
}
}  // namespace mov

}  // namespace cuebolt::test
