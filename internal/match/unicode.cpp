/*
 * Maps single code points by binary search in sorted tables and builds whole-text lowering and
 * comparison on top. The mappings share findPair but differ on a miss: foldLetter returns 0, while
 * lowerRune and caseFoldRune return c itself.
 */
#include "match/unicode.h"

#include <algorithm>

#include "base/text.h"

namespace cuebolt::match {
namespace {

const RunePair* findPair(const RunePair* table, size_t n, char32_t c) {
  const RunePair* end = table + n;
  // Needs the table sorted by from: the search stops at the first entry not below c, which may be
  // a later one, hence the equality test.
  const RunePair* it =
      std::lower_bound(table, end, c, [](const RunePair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it : nullptr;
}

}  // namespace

char32_t foldLetter(char32_t c) {
  if (c < kFoldTable[0].from) return 0;
  const RunePair* p = findPair(kFoldTable, kFoldTableSize, c);
  return p ? p->to : 0;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const RunePair* p = findPair(kLowerTable, kLowerTableSize, c);
  return p ? p->to : c;
}

char32_t caseFoldRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const RunePair* p = findPair(kCaseFoldTable, kCaseFoldTableSize, c);
  return p ? p->to : c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    appendUTF8(out, lowerRune(decodeUTF8(s, i)));
  }
  return out;
}

std::string trimText(std::string_view s) {
  auto plain = [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > ' ' && b < 0x80;
  };
  // A byte from 0x80 up may belong to a Unicode space, so such ends go to trimSpace.
  if (!s.empty() && plain(s.front()) && plain(s.back())) return std::string(s);
  return trimSpace(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // i and j advance separately, since letters that fold alike can differ in byte length.
    if (caseFoldRune(decodeUTF8(a, i)) != caseFoldRune(decodeUTF8(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace cuebolt::match
