#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe_util.h"

namespace cuebolt::media {
namespace {

using namespace probetest;

// ---- QuickTime and MP4 --------------------------------------------------------

TEST_F(ProbeTest, QuickTimeHeadersGiveCodecSizeAndSound) {
  const std::string av = moov({trak("vide", videoEntry("avc1", 1920, 1080)),
                               trak("soun", soundEntry("mp4a", 2, 48000))});
  const std::string mdat = box("mdat", std::string(1000, 'x'));
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"moov before mdat", "a.mp4", kFtyp + av + mdat,
       "valid [avc1] H.264/cpu 1920x1080 audio AAC 48000Hz 2ch"},
      {"moov after a 64-bit mdat", "b.mov", kFtyp + box64("mdat", std::string(500, 'x')) + av,
       "valid [avc1] H.264/cpu 1920x1080 audio AAC 48000Hz 2ch"},
      {"last box of size 0 runs to the end", "c.mov",
       kFtyp + av + be(0, 4) + "mdat" + std::string(300, 'x'),
       "valid [avc1] H.264/cpu 1920x1080 audio AAC 48000Hz 2ch"},
      {"cut inside a box after moov", "d.mov", kFtyp + av + mdat.substr(0, 200),
       "valid [avc1] H.264/cpu 1920x1080 audio AAC 48000Hz 2ch"},
      {"two moov boxes: the last one counts", "e.mov",
       kFtyp + moov({trak("vide", videoEntry("avc1", 640, 360))}) +
           moov({trak("vide", videoEntry("HapY", 3840, 2160))}),
       "valid [HapY] HAP Q/gpu 3840x2160"},
      {"two video tracks: the first one counts", "f.mov",
       kFtyp + moov({trak("vide", videoEntry("ap4h", 1280, 720)),
                     trak("vide", videoEntry("avc1", 640, 360))}),
       "valid [ap4h] ProRes 4444/cpu 1280x720"},
      {"DXV by its code's start", "g.mov", kFtyp + moov({trak("vide", videoEntry("DXV3", 1920, 1080))}),
       "valid [DXV3] DXV/gpu 1920x1080"},
      {"an unknown HAP code", "h.mov", kFtyp + moov({trak("vide", videoEntry("Hap9", 64, 64))}),
       "valid [Hap9] HAP/gpu 64x64"},
      {"an unknown code is its own name", "i.mov",
       kFtyp + moov({trak("vide", videoEntry("abcd", 64, 64)), trak("soun", soundEntry("xyz ", 1, 8000))}),
       "valid [abcd] abcd/ 64x64 audio xyz 8000Hz 1ch"},
      {"sound only, PCM with a blank in its code", "j.m4a", kFtyp + moov({trak("soun", soundEntry("raw ", 2, 44100))}),
       "valid [] / 0x0 audio PCM 44100Hz 2ch"},
      {"a version 2 sound description keeps its real rate apart", "k.mov",
       kFtyp + moov({trak("soun", soundEntryV2("lpcm", 6, 96000))}),
       "valid [] / 0x0 audio PCM 96000Hz 6ch"},
      {"a track without sample descriptions leaves its fields empty", "l.mov",
       kFtyp + box("moov", box("trak", box("mdia", box("hdlr", be(0, 8) + "vide" + std::string(12, '\0'))))),
       "valid [] / 0x0"},
      {"other tracks are passed over", "m.mov",
       kFtyp + moov({trak("tmcd", videoEntry("tmcd", 1, 1)), trak("vide", videoEntry("hvc1", 3840, 2160))}),
       "valid [hvc1] H.265/cpu 3840x2160"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write(c.name, c.data);
    EXPECT_EQ(probeError(path), "");
    try {
      EXPECT_EQ(describe(probe(path)), c.want);
    } catch (const Error&) {
    }
  }
}

TEST_F(ProbeTest, UnfinishedOrBrokenContainersAreBadStructure) {
  const std::string av = moov({trak("vide", videoEntry("avc1", 1920, 1080))});
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"cut inside moov", kFtyp + av.substr(0, av.size() - 10)},
      {"cut before moov: mdat still being written",
       kFtyp + box("mdat", std::string(1000, 'x')).substr(0, 600)},
      {"mdat of size 0 and no moov yet", kFtyp + be(0, 4) + "mdat" + std::string(100, 'x')},
      {"no moov at all", kFtyp + box("free", "")},
      {"a box smaller than its header", kFtyp + be(4, 4) + "free" + av},
      {"a 64-bit box smaller than its header", kFtyp + be(1, 4) + "mdat" + be(12, 8) + av},
      {"empty file", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool bad = false;
    EXPECT_EQ(probeError(write("x.mov", c.data), &bad), "không đọc được cấu trúc file");
    EXPECT_TRUE(bad);
  }
}

// ---- WAVE and AIFF -------------------------------------------------------------

std::string wav(const std::string& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }
std::string fmtChunk(int tag, int channels, int rate) {
  return "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * 4, 4) +
         le(4, 2) + le(16, 2);
}

// The 80-bit extended form of a whole number.
std::string extended(uint32_t v) {
  int shift = 0;
  while (!(v & 0x80000000u)) v <<= 1, ++shift;
  return be(16383 + 31 - shift, 2) + be(uint64_t(v) << 32, 8);
}
std::string aiff(int channels, uint32_t rate, const std::string& before = "") {
  std::string comm = "COMM" + be(18, 4) + be(channels, 2) + be(1000, 4) + be(16, 2) + extended(rate);
  std::string body = "AIFF" + before + comm + "SSND" + be(8, 4) + std::string(8, '\0');
  return "FORM" + be(body.size(), 4) + body;
}

TEST_F(ProbeTest, SoundFilesGiveCodecRateAndChannels) {
  std::string list = "LIST" + le(5, 4) + "abcde" + std::string(1, '\0');  // odd size: padded
  std::string manyChunks;
  for (int i = 0; i < 64; ++i) manyChunks += "junk" + le(2, 4) + "xx";
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"PCM", "a.wav", wav(fmtChunk(1, 2, 48000)), "valid [] / 0x0 audio PCM 48000Hz 2ch"},
      {"extensible PCM after an odd chunk", "b.WAV", wav(list + fmtChunk(0xFFFE, 6, 96000)),
       "valid [] / 0x0 audio PCM 96000Hz 6ch"},
      {"float", "c.wav", wav(fmtChunk(3, 1, 44100)), "valid [] / 0x0 audio PCM float 44100Hz 1ch"},
      {"another format tag", "d.wav", wav(fmtChunk(0x55, 2, 44100)),
       "valid [] / 0x0 audio WAV 0x55 44100Hz 2ch"},
      {"no fmt chunk among the first 64", "e.wav", wav(manyChunks + fmtChunk(1, 2, 48000)),
       "valid [] / 0x0 audio PCM 0Hz 0ch"},
      {"cut inside fmt", "f.wav", wav(fmtChunk(1, 2, 48000)).substr(0, 30),
       "valid [] / 0x0 audio PCM 0Hz 0ch"},
      {"AIFF at 44100 Hz", "g.aif", aiff(2, 44100), "valid [] / 0x0 audio PCM 44100Hz 2ch"},
      {"AIFF at 48000 Hz after an odd chunk", "h.aiff", aiff(1, 48000, "NAME" + be(3, 4) + "abc" + '\0'),
       "valid [] / 0x0 audio PCM 48000Hz 1ch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write(c.name, c.data);
    EXPECT_EQ(probeError(path), "");
    try {
      EXPECT_EQ(describe(probe(path)), c.want);
    } catch (const Error&) {
    }
  }
  bool bad = false;
  EXPECT_EQ(probeError(write("x.wav", "RIFF" + le(4, 4) + "AVI "), &bad), "không đọc được cấu trúc file");
  EXPECT_TRUE(bad);
  EXPECT_EQ(probeError(write("y.wav", "RIFF"), &bad), "không đọc được cấu trúc file");
  EXPECT_EQ(probeError(write("z.aif", "RIFF" + le(4, 4) + "WAVE"), &bad), "không đọc được cấu trúc file");
  EXPECT_TRUE(bad);
}

// ---- Pictures and types known by extension -----------------------------------

uint32_t crc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}
std::string png(int w, int h, bool goodCrc = true) {
  std::string ihdr = "IHDR" + be(w, 4) + be(h, 4) + "\x08\x06" + std::string(3, '\0');
  return "\x89PNG\r\n\x1a\n" + be(13, 4) + ihdr + be(crc(ihdr) ^ (goodCrc ? 0 : 1), 4) +
         be(0, 4) + "IEND" + be(crc("IEND"), 4);
}
std::string jpeg(int w, int h, const std::string& fill = "") {
  std::string app0 = "\xFF\xE0" + be(16, 2) + "JFIF" + std::string(1, '\0') + std::string(9, '\1');
  std::string dqt = "\xFF\xDB" + be(67, 2) + std::string(65, '\1');
  std::string sof = fill + "\xFF\xC2" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + "\x03" + std::string(9, '\1');
  return "\xFF\xD8" + app0 + dqt + sof + "\xFF\xDA" + be(8, 2) + std::string(6, '\0');
}

TEST_F(ProbeTest, PictureHeadersGiveFormatAndSize) {
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"PNG", "a.png", png(640, 360), "valid [] PNG/image 640x360"},
      {"JPEG with segments before its frame", "b.jpg", jpeg(4000, 3000), "valid [] JPEG/image 4000x3000"},
      {"JPEG with fill bytes before a marker", "c.JPEG", jpeg(8, 6, "\xFF\xFF"), "valid [] JPEG/image 8x6"},
      {"GIF", "d.gif", "GIF89a" + le(320, 2) + le(200, 2) + std::string(3, '\0') + ";",
       "valid [] GIF/image 320x200"},
      {"format by content, not by name", "e.png", jpeg(16, 9), "valid [] JPEG/image 16x9"},
      {"by extension only", "f.TIFF", "anything", "valid [] TIFF/image 0x0"},
      {"sound by extension only", "g.mp3", "", "valid [] / 0x0 audio MP3 0Hz 0ch"},
      {"a type the probe does not read", "h.mkv", "anything", "invalid [] / 0x0"},
      {"no extension", "dir.x/noext", "", "invalid [] / 0x0"},
  };
  fs::create_directories(dir / "dir.x");
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write(c.name, c.data);
    EXPECT_EQ(probeError(path), "");
    try {
      EXPECT_EQ(describe(probe(path)), c.want);
    } catch (const Error&) {
    }
  }

  struct Broken {
    const char* name;
    std::string data;
    const char* err;
  } broken[] = {
      {"bad-crc.png", png(640, 360, false), "không đọc được ảnh PNG"},
      {"cut.png", png(640, 360).substr(0, 20), "không đọc được ảnh PNG"},
      {"zero.png", png(0, 360), "không đọc được ảnh PNG"},
      {"no-frame.jpg", "\xFF\xD8\xFF\xDA" + be(8, 2), "không đọc được ảnh JPEG"},
      {"cut.jpg", jpeg(40, 30).substr(0, 40), "không đọc được ảnh JPEG"},
      {"cut.gif", "GIF89a\x01", "không đọc được ảnh GIF"},
      {"text.png", "hello, world", "không nhận ra định dạng ảnh"},
      {"empty.gif", "", "không nhận ra định dạng ảnh"},
  };
  for (auto& b : broken) {
    bool bad = true;
    EXPECT_EQ(probeError(write(b.name, b.data), &bad), b.err) << b.name;
    EXPECT_FALSE(bad) << b.name;
  }

  std::string missing = probeError((dir / "missing.mkv").string());
  EXPECT_NE(missing.find("missing.mkv"), std::string::npos) << missing;
}

TEST_F(ProbeTest, IsDXVMovDescribesWhatTheFileIs) {
  std::string dxv = kFtyp + moov({trak("vide", videoEntry("DXV3", 1920, 1080))});
  std::string h264 = kFtyp + moov({trak("vide", videoEntry("avc1", 1920, 1080))});
  struct Case {
    const char* name;
    std::string data;
    bool dxv;
    const char* what;
  } cases[] = {
      {"clip.MOV", dxv, true, "DXV .mov"},
      {"Đêm nhạc – 夜.mov", dxv, true, "DXV .mov"},  // a name outside ASCII is opened as written
      {"clip.mp4", dxv, false, "DXV .mp4"},
      {"other.mov", h264, false, "H.264 .mov"},
      {"pic.png", png(10, 10), false, ".png"},
      {"song.wav", wav(fmtChunk(1, 2, 48000)), false, "âm thanh .wav"},
      {"cut.mov", dxv.substr(0, dxv.size() - 1), false, ".mov"},
      {"clip.mkv", "x", false, ".mkv"},
  };
  for (auto& c : cases)
    EXPECT_EQ(isDxvMov(write(c.name, c.data)), std::make_pair(c.dxv, std::string(c.what))) << c.name;
}

TEST(Checkable, OnlyTypesWhoseHeadersAreRead) {
  for (const char* p : {"a.mov", "b.MP4", "c.m4v", "d.m4a", "e.wav", "f.aif", "g.aiff", "h.png",
                        "i.jpg", "j.jpeg", "k.GIF", "C:\\x.y\\clip.mov"})
    EXPECT_TRUE(checkable(p)) << p;
  for (const char* p : {"a.mkv", "b.3gp", "c.hap", "d.mp3", "e.tiff", "noext", "dir.mov/file"})
    EXPECT_FALSE(checkable(p)) << p;
}

// ---- Text forms ----------------------------------------------------------------

Info video(const char* codec, const char* cls, int w, int h) {
  Info in;
  in.valid = true;
  in.codec = codec;
  in.decodeClass = cls;
  in.width = w;
  in.height = h;
  return in;
}
Info withSound(Info in, const char* codec, int rate) {
  in.audio = true;
  in.audioCodec = codec;
  in.sampleRate = rate;
  return in;
}

TEST(InfoText, StringDescribesPictureAndSound) {
  EXPECT_EQ(withSound(video("H.264", "cpu", 1920, 1080), "AAC", 48000).string(),
            "H.264 1920×1080 · âm thanh AAC 48 kHz");
  EXPECT_EQ(video("HAP Q", "gpu", 3840, 2160).string(), "HAP Q 3840×2160");
  EXPECT_EQ(withSound(Info{}, "PCM", 44100).string(), "âm thanh PCM 44.1 kHz");
  EXPECT_EQ(withSound(Info{}, "", 22050).string(), "âm thanh 22.05 kHz");
  EXPECT_EQ(withSound(Info{}, "MP3", 0).string(), "âm thanh MP3");
  EXPECT_EQ(video("PNG", "image", 0, 10).string(), "PNG");
  EXPECT_EQ(Info{}.string(), "");
}

TEST(InfoText, CompareWhyListsDifferencesInOrder) {
  Info hap = video("HAP", "gpu", 1920, 1080);
  Info h264 = video("H.264", "cpu", 1920, 1080);
  Info h264Big = video("H.264", "cpu", 3840, 2160);
  Info unknownClass = video("abcd", "", 1920, 1080);
  Info notValid = video("H.264", "cpu", 1920, 1080);
  notValid.valid = false;
  struct Case {
    const char* what;
    Info old, neu;
    const char* text;
    bool cls, size;
  } cases[] = {
      {"equal", hap, hap, "", false, false},
      {"GPU clip replaced by a CPU file", hap, h264,
       "codec khác: HAP → H.264 · file mới giải mã bằng CPU — có thể nặng hơn, tụt FPS", true, false},
      {"codec and size", hap, h264Big,
       "codec khác: HAP → H.264 · file mới giải mã bằng CPU — có thể nặng hơn, tụt FPS · độ phân giải "
       "khác: 1920×1080 → 3840×2160",
       true, true},
      {"size only", h264, h264Big, "độ phân giải khác: 1920×1080 → 3840×2160", false, true},
      {"new class unknown", hap, unknownClass, "codec khác: HAP → abcd", false, false},
      {"sound appears", hap, withSound(hap, "PCM", 48000), "file mới có âm thanh (file cũ không có)", false,
       false},
      {"sound goes", withSound(hap, "PCM", 48000), hap, "file mới không có âm thanh (file cũ có)", false,
       false},
      {"sample rates", withSound(hap, "PCM", 44100), withSound(hap, "AAC", 48000),
       "sample rate khác: 44.1 → 48 kHz", false, false},
      {"a rate not known", withSound(hap, "PCM", 0), withSound(hap, "AAC", 48000), "", false, false},
      {"one side not valid: no sound reason", withSound(notValid, "AAC", 44100), h264, "", false, false},
  };
  for (auto& c : cases) {
    Differences d = compareWhy(c.old, c.neu);
    EXPECT_EQ(d.text, c.text) << c.what;
    EXPECT_EQ(d.classDiffers, c.cls) << c.what;
    EXPECT_EQ(d.sizeDiffers, c.size) << c.what;
  }
}

}  // namespace
}  // namespace cuebolt::media
