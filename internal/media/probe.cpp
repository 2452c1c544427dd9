#include "media/probe.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "match/unicode.h"
#include "media/picture.h"
#include "media/reader.h"

namespace cuebolt::media {
namespace {

struct Codec {
  const char* name;
  const char* cls;
};

const std::unordered_map<std::string, Codec>& videoCodecs() {
  static const std::unordered_map<std::string, Codec> kM = {
      {"avc1", {"H.264", "cpu"}},
      {"avc3", {"H.264", "cpu"}},
      {"hvc1", {"H.265", "cpu"}},
      {"hev1", {"H.265", "cpu"}},
      {"Hap1", {"HAP", "gpu"}},
      {"Hap5", {"HAP Alpha", "gpu"}},
      {"HapY", {"HAP Q", "gpu"}},
      {"HapM", {"HAP Q Alpha", "gpu"}},
      {"HapA", {"HAP Alpha-Only", "gpu"}},
      {"Hap7", {"HAP R", "gpu"}},
      {"HapH", {"HAP HDR", "gpu"}},
      {"nclc", {"NotchLC", "gpu"}},
      {"apcn", {"ProRes 422", "cpu"}},
      {"apch", {"ProRes 422 HQ", "cpu"}},
      {"apcs", {"ProRes 422 LT", "cpu"}},
      {"apco", {"ProRes 422 Proxy", "cpu"}},
      {"ap4h", {"ProRes 4444", "cpu"}},
      {"ap4x", {"ProRes 4444 XQ", "cpu"}},
      {"mp4v", {"MPEG-4", "cpu"}},
      {"jpeg", {"Photo-JPEG", "cpu"}},
      {"mjpa", {"MJPEG", "cpu"}},
      {"mjpb", {"MJPEG", "cpu"}},
      {"png ", {"PNG (video)", "cpu"}},
      {"rle ", {"Animation", "cpu"}},
      {"av01", {"AV1", "cpu"}},
      {"vp09", {"VP9", "cpu"}},
      {"vp08", {"VP8", "cpu"}},
      {"cvid", {"Cinepak", "cpu"}},
      {"SVQ3", {"Sorenson", "cpu"}},
  };
  return kM;
}

const std::unordered_map<std::string, const char*>& audioCodecs() {
  static const std::unordered_map<std::string, const char*> kM = {
      {"sowt", "PCM"}, {"twos", "PCM"},  {"lpcm", "PCM"},   {"in24", "PCM"},  {"in32", "PCM"},
      {"fl32", "PCM"}, {"fl64", "PCM"},  {"raw ", "PCM"},   {"mp4a", "AAC"},  {".mp3", "MP3"},
      {"alac", "ALAC"}, {"ac-3", "AC-3"}, {"ec-3", "E-AC-3"}, {"Opus", "Opus"}, {"fLaC", "FLAC"},
  };
  return kM;
}

Error badStructure() { return Error(ErrBadStructure, ErrBadStructure.name); }

// One box found by the walk: its type and payload range.
struct Box {
  std::string typ;
  uint64_t start = 0;  // first payload byte
  uint64_t end = 0;    // one past the last byte
  uint64_t size() const { return end - start; }
};

struct Walk {
  std::vector<Box> boxes;
  std::optional<Error> err;  // why the walk stopped early
};

constexpr size_t kMaxBoxes = 4096;
constexpr int kMaxChunks = 64;

// The boxes of one byte range, read 8 or 16 bytes per box and jumped over by size.
Walk boxes(Reader& f, uint64_t start, uint64_t end) {
  Walk w;
  uint64_t pos = start;
  try {
    while (end >= 8 && pos <= end - 8 && w.boxes.size() < kMaxBoxes) {
      unsigned char h[8];
      f.readAt(pos, 8, h);
      uint64_t size = be32(h);
      uint64_t header = 8;
      if (size == 1) {
        unsigned char large[8];
        f.readAt(pos + 8, 8, large);
        size = be64(large);
        header = 16;
      } else if (size == 0) {
        size = end - pos;
      }
      if (size < header || size > end - pos) throw badStructure();
      w.boxes.push_back({std::string(reinterpret_cast<char*>(h + 4), 4), pos + header, pos + size});
      pos += size;
    }
  } catch (const Error& e) {
    w.err = e;
  }
  return w;
}

std::optional<Box> find(Reader& f, const Box& in, const char* typ) {
  for (auto& b : boxes(f, in.start, in.end).boxes)
    if (b.typ == typ) return b;
  return std::nullopt;
}

Box need(const std::optional<Box>& b) {
  if (!b) throw badStructure();
  return *b;
}

std::string trimCode(const unsigned char* p) {
  return trimSpace(std::string_view(reinterpret_cast<const char*>(p), 4));
}

// The sample rate and channels of a sound sample entry. Versions 0 and 1 keep the
// rate as 16.16 fixed point at byte 32, which cannot hold rates above 65535;
// version 2 sets that field to 1.0 and keeps the real rate as a 64-bit float at
// byte 40 and the channel count as 32 bits at byte 48.
void soundFormat(Reader& f, const Box& stsd, const unsigned char* e, Info& in) {
  if (be16(e + 16) != 2) {
    in.channels = be16(e + 24);
    in.sampleRate = be16(e + 32);
    return;
  }
  if (stsd.size() < 8 + 52) return;
  unsigned char v2[12];
  f.readAt(stsd.start + 8 + 40, sizeof v2, v2);
  double rate = std::bit_cast<double>(be64(v2));
  uint32_t channels = be32(v2 + 8);
  if (std::isfinite(rate) && rate >= 1 && rate < 2147483648.0)
    in.sampleRate = static_cast<int64_t>(rate);
  if (channels < 65536) in.channels = static_cast<int>(channels);
}

Info probeISO(Reader& f, uint64_t size) {
  Walk top = boxes(f, 0, size);
  std::optional<Box> moov;
  for (auto& b : top.boxes)
    if (b.typ == "moov") moov = b;
  if (!moov) throw top.err ? *top.err : badStructure();

  Info in;
  in.valid = true;
  bool video = false, sound = false;
  for (auto& trak : boxes(f, moov->start, moov->end).boxes) {
    if (trak.typ != "trak") continue;
    try {
      Box mdia = need(find(f, trak, "mdia"));
      Box hdlr = need(find(f, mdia, "hdlr"));
      if (hdlr.size() < 12) continue;
      unsigned char handler[4];
      f.readAt(hdlr.start + 8, 4, handler);
      bool isVideo = std::memcmp(handler, "vide", 4) == 0 && !video;
      bool isSound = std::memcmp(handler, "soun", 4) == 0 && !sound;
      if (!isVideo && !isSound) continue;
      Box stsd = need(find(f, need(find(f, need(find(f, mdia, "minf")), "stbl")), "stsd"));
      if (stsd.size() < 44) continue;
      unsigned char e[36];  // the first sample entry
      f.readAt(stsd.start + 8, sizeof e, e);
      std::string code(reinterpret_cast<char*>(e + 4), 4);
      if (isSound) {
        in.audio = true;
        auto it = audioCodecs().find(code);
        in.audioCodec = it != audioCodecs().end() ? it->second : trimCode(e + 4);
        soundFormat(f, stsd, e, in);
        sound = true;
      } else {
        in.fourCc = code;
        in.width = be16(e + 32);
        in.height = be16(e + 34);
        if (auto it = videoCodecs().find(code); it != videoCodecs().end()) {
          in.codec = it->second.name;
          in.decodeClass = it->second.cls;
        } else if (startsWith(code, "DX")) {
          in.codec = "DXV";
          in.decodeClass = "gpu";
        } else if (startsWith(code, "Hap")) {
          in.codec = "HAP";
          in.decodeClass = "gpu";
        } else {
          in.codec = trimCode(e + 4);
        }
        video = true;
      }
    } catch (const Error&) {
      // A missing or short box, or a failed read, leaves this track's fields empty.
    }
  }
  return in;
}

// The 12-byte header of a chunked sound file (RIFF or FORM); a file too short for
// it has a bad structure.
void readFormHeader(Reader& f, unsigned char* h) {
  try {
    f.readAt(0, 12, h);
  } catch (const Error&) {
    throw badStructure();
  }
}

// The data offset of the first chunk named id after the 12-byte header, looking at
// no more than kMaxChunks. Each chunk is an id, a size in the file's byte order and
// the data padded to an even length. A chunk that cannot be read throws.
std::optional<uint64_t> findChunk(Reader& f, const char* id, uint32_t (*sizeOf)(const unsigned char*)) {
  unsigned char h[8];
  uint64_t off = 12;
  for (int i = 0; i < kMaxChunks; ++i) {
    f.readAt(off, 8, h);
    if (std::memcmp(h, id, 4) == 0) return off + 8;
    uint32_t size = sizeOf(h + 4);
    off += 8 + uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

Info probeWAV(Reader& f) {
  unsigned char h[16];
  readFormHeader(f, h);
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) throw badStructure();
  Info in;
  in.valid = in.audio = true;
  in.audioCodec = "PCM";
  try {
    if (auto at = findChunk(f, "fmt ", le32)) {
      f.readAt(*at, 16, h);
      uint16_t tag = le16(h);
      in.channels = le16(h + 2);
      in.sampleRate = le32(h + 4);
      if (tag == 3)
        in.audioCodec = "PCM float";
      else if (tag != 1 && tag != 0xFFFE)
        in.audioCodec = fmt::format("WAV 0x{:X}", tag);
    }
  } catch (const Error&) {
    // A chunk that cannot be read ends the walk; what was found stands.
  }
  return in;
}

Info probeAIFF(Reader& f) {
  unsigned char h[18];
  readFormHeader(f, h);
  if (std::memcmp(h, "FORM", 4) != 0) throw badStructure();
  Info in;
  in.valid = in.audio = true;
  in.audioCodec = "PCM";
  try {
    if (auto at = findChunk(f, "COMM", be32)) {
      f.readAt(*at, 18, h);
      in.channels = be16(h);
      // 80-bit extended precision: 15-bit biased exponent, 64-bit mantissa.
      int e = be16(h + 8) & 0x7FFF;
      if (e >= 16383 && e < 16447) in.sampleRate = static_cast<int64_t>(be64(h + 10) >> (16446 - e));
    }
  } catch (const Error&) {
  }
  return in;
}

// From the last "." after the last "/" or "\" to the end, lower-cased.
std::string extOf(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return match::lowerText(path.substr(dot));
}

bool oneOf(const std::string& ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

Info probe(const std::string& path) {
  Reader f(path);
  std::string ext = extOf(path);
  if (oneOf(ext, {".mov", ".mp4", ".m4v", ".m4a", ".3gp", ".hap", ".dxv"}))
    return probeISO(f, f.size());
  if (ext == ".wav") return probeWAV(f);
  if (oneOf(ext, {".aif", ".aiff"})) return probeAIFF(f);
  if (oneOf(ext, {".png", ".gif", ".jpg", ".jpeg"})) return probePicture(f);
  Info in;
  if (oneOf(ext, {".bmp", ".tga", ".tif", ".tiff", ".webp", ".exr", ".hdr", ".psd"})) {
    in.valid = true;
    in.decodeClass = "image";
    in.codec = upperASCII(ext.substr(1));
  } else if (oneOf(ext, {".mp3", ".ogg", ".aac", ".flac"})) {
    in.valid = in.audio = true;
    in.audioCodec = upperASCII(ext.substr(1));
  }
  return in;
}

bool checkable(std::string_view path) {
  return oneOf(extOf(path), {".mov", ".mp4", ".m4v", ".m4a", ".wav", ".aif", ".aiff", ".png",
                             ".jpg", ".jpeg", ".gif"});
}

std::pair<bool, std::string> isDxvMov(const std::string& path) {
  std::string ext = extOf(path);
  Info in;
  try {
    in = probe(path);
  } catch (const Error&) {
    return {false, ext};
  }
  if (ext == ".mov" && in.codec == "DXV") return {true, "DXV .mov"};
  if (!in.codec.empty() && in.decodeClass != "image") return {false, in.codec + " " + ext};
  if (in.audio && in.codec.empty()) return {false, "âm thanh " + ext};
  return {false, ext};
}

}  // namespace cuebolt::media
