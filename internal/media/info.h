#pragma once
// What the media probe learns of a file, its text for the user, and the list of
// differences between the file a clip plays now and the file that replaces it.
#include <cstdint>
#include <string>

namespace cuebolt::media {

// The result of a probe; an empty Info means that nothing is known.
struct Info {
  bool Valid = false;       // the probe recognised the file
  std::string FourCC;       // video sample-entry code, 4 characters as stored
  std::string Codec;        // video codec or picture format name
  std::string Class;        // decode class: "gpu", "cpu", "image" or empty
  int Width = 0;            // pixels
  int Height = 0;           // pixels
  bool Audio = false;       // the file has sound
  std::string AudioCodec;   // sound codec name
  int64_t SampleRate = 0;   // samples per second
  int Channels = 0;         // sound channels

  bool Known() const { return !Codec.empty(); }
  // "H.264 1920×1080 · âm thanh AAC 48 kHz", "HAP Q 3840×2160", "âm thanh PCM 44.1 kHz".
  std::string String() const;
};

struct Differences {
  std::string Text;           // reasons joined by " · ", empty when nothing differs
  bool ClassDiffers = false;  // the codecs differ and so does the (known) new decode class
  bool SizeDiffers = false;   // both pictures have a size and it differs
};

// The differences between the old file of a clip and the new one, in Vietnamese.
Differences CompareWhy(const Info& old, const Info& neu);

}  // namespace cuebolt::media
