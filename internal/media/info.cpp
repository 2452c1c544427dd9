/*
 * Formats probe results as short Vietnamese text, for one file or for the change from an old file
 * to a new one. Both texts print sample rates through the same number formatting, so a rate looks
 * alike in either. An empty codec and zero sizes or rates count as unknown: they are left out of
 * the text and give no difference.
 */
#include "media/info.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace cuebolt::media {
namespace {

// Shortest decimal form that reads back as the same number: plain digits, or an
// exponent form for very large and very small values ("48", "44.1", "1e+06").
std::string shortest(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is tested first because it would otherwise fall under the 1e-4 limit and take the
  // exponent form.
  auto fmtKind = a != 0 && (a >= 1e6 || a < 1e-4) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmtKind);
  return std::string(buf, res.ptr);
}

std::string kHz(int64_t rate) { return shortest(static_cast<double>(rate) / 1000); }

}  // namespace

std::string Info::string() const {
  std::string s = codec;
  if (width > 0 && height > 0) s += fmt::format(" {}\u00d7{}", width, height);
  if (audio) {
    std::string a = "âm thanh";
    if (!audioCodec.empty()) a += " " + audioCodec;
    if (sampleRate > 0) a += " " + kHz(sampleRate) + " kHz";
    // A file with sound only has no codec, so the sound part then stands alone without a
    // separator.
    s = s.empty() ? a : s + " · " + a;
  }
  // A size without a codec name starts with a space, which is removed here.
  return trimSpace(s);
}

Differences compareWhy(const Info& old, const Info& neu) {
  Differences d;
  std::vector<std::string> why;
  if (old.valid && neu.valid) {
    if (neu.audio && !old.audio) why.push_back("file mới có âm thanh (file cũ không có)");
    if (old.audio && !neu.audio) why.push_back("file mới không có âm thanh (file cũ có)");
    // Both rates must be known; 44100 against 48000 gives "44.1 → 48 kHz".
    if (old.audio && neu.audio && old.sampleRate > 0 && neu.sampleRate > 0 &&
        old.sampleRate != neu.sampleRate)
      why.push_back("sample rate khác: " + kHz(old.sampleRate) + " → " + kHz(neu.sampleRate) +
                    " kHz");
  }
  if (old.known() && neu.known()) {
    if (old.codec != neu.codec) {
      why.push_back("codec khác: " + old.codec + " → " + neu.codec);
      // An unknown new class does not count as a difference, but an unknown old one does.
      d.classDiffers = old.decodeClass != neu.decodeClass && !neu.decodeClass.empty();
    }
    if (neu.decodeClass == "cpu" && old.decodeClass == "gpu")
      why.push_back("file mới giải mã bằng CPU — có thể nặng hơn, tụt FPS");
  }
  if (old.width > 0 && old.height > 0 && neu.width > 0 && neu.height > 0 &&
      (old.width != neu.width || old.height != neu.height)) {
    why.push_back(fmt::format("độ phân giải khác: {}\u00d7{} → {}\u00d7{}", old.width, old.height,
                              neu.width, neu.height));
    d.sizeDiffers = true;
  }
  d.text = join(why, " · ");
  return d;
}

}  // namespace cuebolt::media
