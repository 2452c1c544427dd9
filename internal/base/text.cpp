/*
 * Text helpers that work on UTF-8 bytes, plus number, duration and hex formatting. decodeUTF8 is
 * the base of the Unicode-aware ones: they step through the text with a shared index that it moves
 * forward, and slice the original bytes between two positions. It never fails outright: a
 * malformed byte comes back as 0xFFFD with the index moved by one, so those loops reach the end on
 * broken input. The case helpers touch ASCII letters only.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace cuebolt {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Looks at decoded characters, not bytes: C2 85 is the control U+0085, while the 0x85 inside a
// longer sequence is not mistaken for one.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (isControl(decodeUTF8(s, i))) return true;
  return false;
}

std::string stripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    // Copies the source bytes rather than encoding the character again, so malformed bytes pass
    // through unchanged.
    if (!isControl(decodeUTF8(s, i))) out.append(s.substr(at, i - at));
  }
  return out;
}

// Needs i < s.size(). For C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29 gives 0xE9, with i
// moved by 2.
char32_t decodeUTF8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    // Moves past the lead byte alone, so the byte that broke the sequence is decoded afresh and a
    // valid character there isn't lost.
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
  // 0x10FFFF are not characters either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// The reverse of decodeUTF8: U+20AC becomes E2 82 AC. It doesn't check c, so surrogates and values
// above 0x10FFFF are for the caller to keep out.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    // Text may hold a genuine U+FFFD, written EF BF BD. Its three bytes tell it from the error
    // value, which moves i by one.
    if (decodeUTF8(s, i) == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    bool invalid = c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    // Each continue goes on with the outer loop, skipping the range checks below.
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
               (c >= 0x200B && c <= 0x200F)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!isUnicodeSpace(decodeUTF8(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  // end moves only past characters that are not spaces, so inner spaces stay: for " a b " it goes
  // to 2, then 4, and the result is "a b". Text of spaces alone leaves end at begin and gives an
  // empty string.
  for (size_t i = begin; i < s.size();) {
    if (!isUnicodeSpace(decodeUTF8(s, i))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

namespace {
// Writes v / 10^prec with trailing fractional zeros dropped.
std::string fracText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  // Padding to prec digits keeps the leading zeros: 1050000 with prec 6 has the fraction "050000",
  // which trims to "05" and gives "1.05".
  std::string f = fmt::format("{:0{}}", frac, prec);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the lowest int64_t from overflowing, as its positive
  // counterpart doesn't fit.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "µs";
    else
      out = fracText(u, 6) + "ms";
  } else {
    // 90.5 s splits into 1 minute and 30.5 s, giving "1m30.5s". Once a larger unit appears the
    // smaller ones stay, so one hour is "1h0m0s".
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fracText(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequalsASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, so join
// with the same separator restores the input.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size check must come first: without it the subtraction wraps round and substr throws.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digits after it is not a number.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) return std::nullopt;
  }
  // Negating in unsigned arithmetic lets "-9223372036854775808" through, whose magnitude int64_t
  // can't hold.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string hexEncode(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xAF gives "af".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace cuebolt
