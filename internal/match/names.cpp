/*
 * Breaks media paths and clip names into parts that can be compared: a number prefix, a rest and a
 * folded path key. A path runs through baseName and stem; split then cuts the stem with
 * leadingNumber and normalises the digits with normPrefix. inSong and comparePrefix expect
 * prefixes in that form. normRest folds a rest and erases its markers, which gives the keys that
 * similarity scores. Nothing is kept between calls.
 */
#include "match/names.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "match/markers.h"
#include "match/unicode.h"

namespace cuebolt::match {
namespace {

constexpr std::array<std::string_view, 36> kMediaExts = {
    // video
    ".mov", ".mp4", ".m4v", ".avi", ".wmv", ".mkv", ".webm", ".flv", ".mpg", ".mpeg", ".3gp",
    ".ogv", ".ts", ".mxf", ".dxv", ".hap",
    // pictures
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tiff", ".tif", ".tga", ".webp", ".exr", ".hdr",
    ".psd",
    // audio
    ".wav", ".mp3", ".aif", ".aiff", ".m4a", ".ogg", ".flac", ".aac"};

// Files that are still being written.
constexpr std::array<std::string_view, 5> kPartialSuffixes = {".cbtpart", ".part", ".crdownload",
                                                              ".tmp", ".download"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string slashes(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// "\" read as "/" and trailing "/" removed.
std::string normPath(std::string_view path) {
  std::string p = slashes(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Parts of a text cut at ".".
std::vector<std::string_view> dotParts(std::string_view s) {
  // Empty text still gives one empty part, so the result always has a first element. The views
  // point into s, which must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string_view dropZeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return s.substr(i);
}

// The first step of normPrefix: trimmed, "," as ".", outer dots removed.
std::string prefixText(std::string_view text) {
  std::string t = trimText(text);
  std::replace(t.begin(), t.end(), ',', '.');
  size_t a = t.find_first_not_of('.');
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of('.');
  return t.substr(a, b - a + 1);
}

}  // namespace

bool isMedia(std::string_view path) {
  std::string b = baseName(path);
  if (b.empty() || startsWith(b, ".") || startsWith(b, "~$")) return false;
  std::string l = lowerText(b);
  for (auto suf : kPartialSuffixes)
    if (endsWith(l, suf)) return false;
  size_t dot = l.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(l).substr(dot);
  return std::find(kMediaExts.begin(), kMediaExts.end(), ext) != kMediaExts.end();
}

std::string baseName(std::string_view path) {
  std::string p = normPath(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(std::string_view path) {
  std::string p = normPath(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return baseName(std::string_view(p).substr(0, slash));
}

std::string stem(std::string_view name) {
  size_t dot = std::string_view::npos;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos) return std::string(name);
  std::string_view ext = name.substr(dot);
  std::string_view after = ext.substr(1);
  bool numberOnly = !after.empty() && std::all_of(after.begin(), after.end(), isDigit);
  // In "30.1 Intro" the last dot gives ".1 Intro", which is too long and has a space, so the whole
  // name stays.
  if (ext.size() <= 6 && ext.find(' ') == std::string_view::npos && !numberOnly)
    return std::string(name.substr(0, dot));
  return std::string(name);
}

std::pair<std::string, std::string> split(std::string_view stem) {
  std::string_view digits;
  size_t end = 0;
  if (!leadingNumber(stem, digits, end)) return {"", trimText(stem)};
  // "03,1_Intro" gives "3.1" and "Intro"; in "2.5D Intro" the number falls back to "2", which
  // leaves "5D Intro".
  return {normPrefix(digits), trimText(stem.substr(end))};
}

std::string normPrefix(std::string_view text) {
  std::string t = prefixText(text);
  std::string out;
  bool first = true;
  for (auto part : dotParts(t)) {
    if (!first) out += '.';
    first = false;
    std::string_view p = dropZeros(part);
    // A part of zeros alone is empty by now and must keep its place: "007.00" becomes "7.0".
    if (p.empty())
      out += '0';
    else
      out += p;
  }
  return out;
}

bool looksLikePrefix(std::string_view text) {
  std::string t = prefixText(text);
  if (t.empty()) return false;
  for (auto part : dotParts(t))
    if (part.empty() || !std::all_of(part.begin(), part.end(), isDigit)) return false;
  return true;
}

std::string prefixOf(std::string_view path) { return split(stem(baseName(path))).first; }

std::string song(std::string_view prefix) {
  return std::string(prefix.substr(0, prefix.find('.')));
}

bool inSong(std::string_view prefix, std::string_view song) {
  // Compares text, not numbers, so both sides must be normalised: "030.1" is not in "30". The size
  // test has to come before the index into prefix.
  return prefix == song ||
         (prefix.size() > song.size() && startsWith(prefix, song) && prefix[song.size()] == '.');
}

std::string songOfFolder(std::string_view folder) {
  std::string_view digits;
  size_t end = 0;
  if (!leadingNumber(folder, digits, end)) return "";
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= digits.size(); ++i) {
    if (i == digits.size() || digits[i] == '.' || digits[i] == ',') {
      parts.push_back(digits.substr(start, i - start));
      start = i + 1;
    }
  }
  if (dropZeros(parts.front()).size() > 3) return "";  // a year or an id
  // The last part is counted as written: "05.03.2026" is refused, while "30.1.2" gives "30".
  if (parts.size() >= 3 && parts.back().size() == 4) return "";  // a date
  return song(normPrefix(digits));
}

std::string folderSong(std::string_view path) {
  std::string dir = dirName(path);
  return dir.empty() ? "" : songOfFolder(dir);
}

int comparePrefix(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = dotParts(a), pb = dotParts(b);
  for (size_t i = 0;; ++i) {
    if (i >= pa.size()) return i >= pb.size() ? 0 : -1;
    if (i >= pb.size()) return 1;
    std::string_view x = dropZeros(pa[i]), y = dropZeros(pb[i]);
    // Without leading zeros the longer digit run is the larger number, and equal lengths order as
    // text, so numbers of any length compare without overflow. "30.9" comes before "30.10" because
    // "9" is shorter than "10".
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    int c = x.compare(y);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    char32_t c = decodeUTF8(text, i);
    if (c >= 0x300 && c <= 0x36F) continue;  // combining marks: NFD input folds like NFC
    // The accent table is asked before lowerRune, which would keep the accent: "Ế" becomes "e"
    // here but would be "ế" there.
    if (char32_t letter = foldLetter(c)) {
      out += static_cast<char>(letter);
      continue;
    }
    appendUTF8(out, lowerRune(c));
  }
  return out;
}

std::string normRest(std::string_view rest) {
  // Folding comes first because the marker words are matched in lower case without accents.
  // "Intro_v2 Final (1)" loses "_v2 ", then " final ", then "(1)", and ends as "intro".
  std::string s = " " + fold(rest) + " ";
  // A match takes its separators with it, so markers that share one separator need
  // another pass; a pass that changes nothing leaves nothing for the next one.
  for (int pass = 0; pass < 3; ++pass) {
    bool changed = false;
    // |= runs all four erasers in each pass; a short-circuiting || would skip the later ones after
    // a hit. In "v2 v3" the first match takes the space, so "v3" waits for the second pass.
    changed |= eraseVersions(s);
    changed |= eraseNoise(s);
    changed |= eraseCopyCounts(s);
    changed |= eraseDates(s);
    if (!changed) break;
  }
  std::string out;
  // Non-ASCII letters go too, so a rest in a script that does not fold to ASCII gives an empty
  // key.
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || isDigit(c)) out += c;
  return out;
}

double similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1;
  // A single byte has no pair, and on empty input a.size() - 1 below would wrap.
  if (a.size() < 2 || b.size() < 2) return 0;
  auto pairAt = [](std::string_view s, size_t i) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 |
                                 static_cast<unsigned char>(s[i + 1]));
  };
  // The multiset of a's pairs, sorted; each hit of b takes out the first unused copy.
  std::vector<uint16_t> pairs;
  pairs.reserve(a.size() - 1);
  for (size_t i = 0; i + 1 < a.size(); ++i) pairs.push_back(pairAt(a, i));
  std::sort(pairs.begin(), pairs.end());
  std::vector<bool> used(pairs.size());
  int hits = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    uint16_t p = pairAt(b, i);
    auto it = std::lower_bound(pairs.begin(), pairs.end(), p);
    for (size_t k = static_cast<size_t>(it - pairs.begin()); k < pairs.size() && pairs[k] == p; ++k) {
      // Each copy counts once: "aa" and "aaaa" have one hit, giving 2 * 1 / (2 + 4 - 2) = 0.5,
      // where reusing the pair would give 1.5.
      if (!used[k]) {
        used[k] = true;
        ++hits;
        break;
      }
    }
  }
  // Twice the shared pairs over the pairs of both keys: "intro" has 4, "intros" has 5, and 4 are
  // shared, so 8 / 9.
  return 2.0 * hits / static_cast<double>(a.size() + b.size() - 2);
}

std::string stripStamp(std::string_view stem) {
  std::string_view s = stem;
  for (int i = 0; i < 3; ++i) {
    // The stamp ends the text with its "p" or the ")" of a copy counter.
    if (s.empty() || (s.back() != 'p' && s.back() != ')')) break;
    auto start = stampStart(s);
    if (!start) break;
    std::string_view before = s.substr(0, *start);
    // A stem that is nothing but a stamp keeps it, so stripping does not leave a blank name.
    if (trimText(before).empty()) break;
    s = before;
  }
  return std::string(s);
}

bool sameName(std::string_view a, std::string_view b) {
  std::string ba = baseName(a), bb = baseName(b);
  std::string sa = stem(ba), sb = stem(bb);
  // stem returns the leading part of the name unchanged, so cutting at its length leaves the
  // extension with its dot. Stamps come off only after that cut, as they must end the text to be
  // found.
  return fold(stripStamp(sa)) == fold(stripStamp(sb)) &&
         equalFold(std::string_view(ba).substr(sa.size()), std::string_view(bb).substr(sb.size()));
}

std::string pathKey(std::string_view path) {
  std::string s = trimText(path);
  if (s.size() >= 7 && iequalsASCII(std::string_view(s).substr(0, 7), "file://")) {
    s.erase(0, 7);
    if (s.size() > 2 && s[0] == '/' && s[2] == ':') s.erase(0, 1);
  }
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s) {
    if (c == '\\') c = '/';
    // Tested after "\" has become "/", so mixed runs collapse too. A single trailing "/" stays and
    // makes a different key.
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return fold(collapsed);
}

}  // namespace cuebolt::match
