// Name folding and file-name parsing on arbitrary text: names come from other
// nodes' file lists and from Resolume's compositions.
#include "fuzz.h"
#include "match/names.h"
#include "match/unicode.h"

using namespace cuebolt::match;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the first NUL cuts: "a\0b\0c" gives "a" and "b\0c", and input without a NUL leaves the
  // second text empty.
  auto f = cuebolt::fuzz::fields(cuebolt::fuzz::text(data, size), 2);
  const std::string& a = f[0];
  const std::string& b = f[1];

  (void)isMedia(a);
  (void)baseName(a);
  (void)dirName(a);
  // Qualified because the new variable already hides the function of the same name here.
  std::string stem = cuebolt::match::stem(baseName(a));
  auto [prefix, rest] = split(stem);
  (void)normPrefix(a);
  (void)looksLikePrefix(a);
  (void)prefixOf(a);
  (void)song(prefix);
  (void)inSong(prefix, song(b));
  (void)songOfFolder(a);
  (void)folderSong(a);
  (void)comparePrefix(prefix, normPrefix(b));
  (void)comparePrefix(a, b);
  (void)fold(a);
  std::string ka = normRest(rest), kb = normRest(b);
  double s = similarity(ka, kb);
  // Written as a negated range so that NaN traps too; a plain test for s < 0 or s > 1 would let it
  // pass.
  if (!(s >= 0 && s <= 1)) __builtin_trap();
  (void)similarity(a, b);
  (void)stripStamp(stem);
  (void)sameName(a, b);
  (void)pathKey(a);

  (void)lowerText(a);
  (void)trimText(a);
  (void)equalFold(a, b);
  return 0;
}
