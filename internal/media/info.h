#pragma once
// What the media probe learns of a file, its text for the user, and the list of
// differences between the file a clip plays now and the file that replaces it.
#include <cstdint>
#include <string>

namespace cuebolt::media {

// The result of a probe; an empty Info means that nothing is known.
struct Info {
  bool valid = false;       // the probe recognised the file
  std::string fourCc;       // video sample-entry code, 4 characters as stored
  std::string codec;        // video codec or picture format name
  std::string decodeClass;  // decode class: "gpu", "cpu", "image" or empty
  int width = 0;            // pixels
  int height = 0;           // pixels
  bool audio = false;       // the file has sound
  std::string audioCodec;   // sound codec name
  int64_t sampleRate = 0;   // samples per second
  int channels = 0;         // sound channels

  bool known() const { return !codec.empty(); }
  // "H.264 1920×1080 · âm thanh AAC 48 kHz", "HAP Q 3840×2160", "âm thanh PCM 44.1 kHz".
  std::string string() const;
};

struct Differences {
  std::string text;           // reasons joined by " · ", empty when nothing differs
  bool classDiffers = false;  // the codecs differ and so does the (known) new decode class
  bool sizeDiffers = false;   // both pictures have a size and it differs
};

// The differences between the old file of a clip and the new one, in Vietnamese.
Differences compareWhy(const Info& old, const Info& neu);

}  // namespace cuebolt::media
