#pragma once
// Per-code-point case and accent mappings that name comparison is built on. The
// tables are generated from the Unicode Character Database (Unicode 15.0) by
// scripts/gen_unicode_tables.py into unicode_tables.cpp; nothing here is typed by hand.
#include <cstddef>
#include <string>
#include <string_view>

namespace cuebolt::match {

struct RunePair {
  char32_t from;
  char32_t to;
};

// Accent folding: Latin letters of U+00C0..U+024F and U+1E00..U+1EFF whose
// canonical decomposition starts with an ASCII letter, plus Æ æ Ø ø ß Đ đ; each
// maps to one lower-case ASCII letter. Sorted by code point.
extern const RunePair kFoldTable[];
extern const size_t kFoldTableSize;
// Simple lower-case mappings. Sorted by code point.
extern const RunePair kLowerTable[];
extern const size_t kLowerTableSize;
// Simple case folding (statuses C and S). Sorted by code point.
extern const RunePair kCaseFoldTable[];
extern const size_t kCaseFoldTableSize;

// The ASCII letter c folds to, or 0 when c is not in the accent-fold table.
char32_t foldLetter(char32_t c);
// Unicode simple lower-case form of c (c itself when it has none).
char32_t lowerRune(char32_t c);
// Unicode simple case folding of c (c itself when it has none).
char32_t caseFoldRune(char32_t c);

// Every code point replaced by its simple lower-case form; a malformed byte
// becomes U+FFFD.
std::string lowerText(std::string_view s);
// Unicode white space trimmed from both ends (trimSpace), without decoding the
// whole text when both ends are plain ASCII.
std::string trimText(std::string_view s);
// Whether two texts are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace cuebolt::match
