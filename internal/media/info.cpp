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
  auto fmtKind = a != 0 && (a >= 1e6 || a < 1e-4) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmtKind);
  return std::string(buf, res.ptr);
}

std::string kHz(int64_t rate) { return shortest(static_cast<double>(rate) / 1000); }

}  // namespace

std::string Info::String() const {
  std::string s = Codec;
  if (Width > 0 && Height > 0) s += fmt::format(" {}\u00d7{}", Width, Height);
  if (Audio) {
    std::string a = "âm thanh";
    if (!AudioCodec.empty()) a += " " + AudioCodec;
    if (SampleRate > 0) a += " " + kHz(SampleRate) + " kHz";
    s = s.empty() ? a : s + " · " + a;
  }
  return trimSpace(s);
}

Differences CompareWhy(const Info& old, const Info& neu) {
  Differences d;
  std::vector<std::string> why;
  if (old.Valid && neu.Valid) {
    if (neu.Audio && !old.Audio) why.push_back("file mới có âm thanh (file cũ không có)");
    if (old.Audio && !neu.Audio) why.push_back("file mới không có âm thanh (file cũ có)");
    if (old.Audio && neu.Audio && old.SampleRate > 0 && neu.SampleRate > 0 &&
        old.SampleRate != neu.SampleRate)
      why.push_back("sample rate khác: " + kHz(old.SampleRate) + " → " + kHz(neu.SampleRate) +
                    " kHz");
  }
  if (old.Known() && neu.Known()) {
    if (old.Codec != neu.Codec) {
      why.push_back("codec khác: " + old.Codec + " → " + neu.Codec);
      d.ClassDiffers = old.Class != neu.Class && !neu.Class.empty();
    }
    if (neu.Class == "cpu" && old.Class == "gpu")
      why.push_back("file mới giải mã bằng CPU — có thể nặng hơn, tụt FPS");
  }
  if (old.Width > 0 && old.Height > 0 && neu.Width > 0 && neu.Height > 0 &&
      (old.Width != neu.Width || old.Height != neu.Height)) {
    why.push_back(fmt::format("độ phân giải khác: {}\u00d7{} → {}\u00d7{}", old.Width, old.Height,
                              neu.Width, neu.Height));
    d.SizeDiffers = true;
  }
  d.Text = join(why, " · ");
  return d;
}

}  // namespace cuebolt::media
