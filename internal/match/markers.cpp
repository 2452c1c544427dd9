#include "match/markers.h"

#include <array>

namespace cuebolt::match {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
// What may stand around a version or a noise word.
bool isMarkSep(char c) {
  return isBlank(c) || c == '_' || c == '-' || c == '.' || c == '(' || c == ')' || c == '[' || c == ']';
}
// What may stand around a date.
bool isDateSep(char c) { return isBlank(c) || c == '_' || c == '-' || c == '.'; }

constexpr size_t kNone = std::string_view::npos;

size_t digitsFrom(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isAsciiDigit(s[j])) ++j;
  return j - i;
}

size_t spacesFrom(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

bool wordAt(std::string_view s, size_t i, std::string_view word) {
  return i <= s.size() && s.substr(i, word.size()) == word;
}

// Past the separator that closes a marker ending at p: the end of the text, or one
// separator taken with it. kNone when neither.
template <class Sep>
size_t closeAt(std::string_view s, size_t p, Sep sep) {
  if (p == s.size()) return p;
  return sep(s[p]) ? p + 1 : kNone;
}

// version word, one optional space, 1 to 4 digits, one optional letter, a closing separator.
size_t versionAt(std::string_view s, size_t k) {
  for (std::string_view word : {"v", "ver", "version", "rev"}) {
    if (!wordAt(s, k, word)) continue;
    size_t p = k + word.size();
    // A space is tried first, then none.
    for (size_t q : {p < s.size() && isBlank(s[p]) ? p + 1 : kNone, p}) {
      if (q == kNone) continue;
      size_t run = digitsFrom(s, q);
      for (size_t n = std::min<size_t>(run, 4); n >= 1; --n) {
        size_t t = q + n;
        for (size_t u : {t < s.size() && isAsciiLower(s[t]) ? t + 1 : kNone, t}) {
          if (u == kNone) continue;
          if (size_t e = closeAt(s, u, isMarkSep); e != kNone) return e;
        }
      }
    }
  }
  return kNone;
}

size_t noiseAt(std::string_view s, size_t k) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "final", "new", "moi", "update", "updated", "upd", "fix", "fixed", "copy", "ban sao"};
  for (auto word : kWords) {
    if (!wordAt(s, k, word)) continue;
    if (size_t e = closeAt(s, k + word.size(), isMarkSep); e != kNone) return e;
  }
  return kNone;
}

size_t dateAt(std::string_view s, size_t k) {
  auto digits = [&](size_t at, size_t n) { return at <= s.size() && digitsFrom(s, at) >= n; };
  auto dateSep = [&](size_t at) { return at < s.size() && (s[at] == '-' || s[at] == '_' || s[at] == '.'); };
  for (size_t n : {8, 6})
    if (digits(k, n))
      if (size_t e = closeAt(s, k + n, isDateSep); e != kNone) return e;
  if (digits(k, 4) && dateSep(k + 4) && digits(k + 5, 2) && dateSep(k + 7) && digits(k + 8, 2))
    return closeAt(s, k + 10, isDateSep);
  return kNone;
}

// A marker opened by the start of the text or by one separator it takes along.
template <class Body, class Sep>
size_t openedAt(std::string_view s, size_t i, Body body, Sep sep) {
  if (i == 0)
    if (size_t e = body(s, 0); e != kNone) return e;
  if (i < s.size() && sep(s[i])) return body(s, i + 1);
  return kNone;
}

size_t copyCountAt(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '(') return kNone;
  size_t q = spacesFrom(s, i + 1);
  size_t run = digitsFrom(s, q);
  if (run < 1 || run > 3) return kNone;
  size_t u = spacesFrom(s, q + run);
  return u < s.size() && s[u] == ')' ? u + 1 : kNone;
}

// Replaces every match of `at` (the end of a match starting at i, or kNone), left to
// right and without overlap, with one space.
template <class At>
bool replaceEach(std::string& s, At at) {
  std::string out;
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    size_t e = at(std::string_view(s), i);
    if (e == kNone) {
      ++i;
      continue;
    }
    out.append(s, last, i - last);
    out += ' ';
    last = i = e;
    any = true;
  }
  if (!any) return false;
  out.append(s, last);
  s = std::move(out);
  return true;
}

// 1 or 2 digits from i and then `c`: the position past `c`.
size_t shortNumberThen(std::string_view s, size_t i, char c) {
  size_t run = digitsFrom(s, i);
  if (run < 1 || run > 2 || i + run >= s.size() || s[i + run] != c) return kNone;
  return i + run + 1;
}

bool stampAt(std::string_view s, size_t i) {
  size_t p = spacesFrom(s, i);
  if ((p = shortNumberThen(s, p, '.')) == kNone || (p = shortNumberThen(s, p, '.')) == kNone) return false;
  if (digitsFrom(s, p) != 4) return false;
  size_t q = spacesFrom(s, p + 4);
  if (q == p + 4) return false;
  if ((q = shortNumberThen(s, q, 'h')) == kNone || (q = shortNumberThen(s, q, 'p')) == kNone) return false;
  if (q == s.size()) return true;
  // A copy counter may follow: spaces, "(", 1 to 3 digits, ")", and nothing after it.
  size_t u = spacesFrom(s, q);
  if (u >= s.size() || s[u] != '(') return false;
  size_t run = digitsFrom(s, u + 1);
  return run >= 1 && run <= 3 && u + 1 + run + 1 == s.size() && s[u + 1 + run] == ')';
}

}  // namespace

bool leadingNumber(std::string_view s, std::string_view& digits, size_t& end) {
  size_t i = spacesFrom(s, 0);
  size_t j = i + digitsFrom(s, i);
  if (j == i) return false;
  size_t lastMark = kNone;  // the last "." or "," inside the number
  while (j + 1 < s.size() && (s[j] == '.' || s[j] == ',') && isAsciiDigit(s[j + 1])) {
    lastMark = j;
    j += 1 + digitsFrom(s, j + 1);
  }
  auto isTail = [](char c) { return c == '.' || c == ',' || c == '_' || c == '-' || isBlank(c); };
  // What follows the whole number must be separators or the end; if it is neither,
  // the number ends at its last mark, which is a separator itself.
  if (j < s.size() && !isTail(s[j])) {
    if (lastMark == kNone) return false;
    j = lastMark;
  }
  digits = s.substr(i, j - i);
  end = j;
  while (end < s.size() && isTail(s[end])) ++end;
  return true;
}

bool eraseVersions(std::string& s) {
  return replaceEach(s, [](std::string_view t, size_t i) { return openedAt(t, i, versionAt, isMarkSep); });
}

bool eraseNoise(std::string& s) {
  return replaceEach(s, [](std::string_view t, size_t i) { return openedAt(t, i, noiseAt, isMarkSep); });
}

bool eraseCopyCounts(std::string& s) { return replaceEach(s, copyCountAt); }

bool eraseDates(std::string& s) {
  return replaceEach(s, [](std::string_view t, size_t i) { return openedAt(t, i, dateAt, isDateSep); });
}

std::optional<size_t> stampStart(std::string_view s) {
  // Every start within one run of spaces leads to the same rest: try each run once.
  for (size_t i = 0; i < s.size(); ++i)
    if (isBlank(s[i]) && (i == 0 || !isBlank(s[i - 1])) && stampAt(s, i)) return i;
  return std::nullopt;
}

}  // namespace cuebolt::match
