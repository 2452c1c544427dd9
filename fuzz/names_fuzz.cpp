// Name folding and file-name parsing on arbitrary text: names come from other
// nodes' file lists and from Resolume's compositions.
#include "fuzz.h"
#include "match/names.h"
#include "match/unicode.h"

using namespace cuebolt::match;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = cuebolt::fuzz::fields(cuebolt::fuzz::text(data, size), 2);
  const std::string& a = f[0];
  const std::string& b = f[1];

  (void)IsMedia(a);
  (void)BaseName(a);
  (void)DirName(a);
  std::string stem = Stem(BaseName(a));
  auto [prefix, rest] = Split(stem);
  (void)NormPrefix(a);
  (void)LooksLikePrefix(a);
  (void)PrefixOf(a);
  (void)Song(prefix);
  (void)InSong(prefix, Song(b));
  (void)SongOfFolder(a);
  (void)FolderSong(a);
  (void)ComparePrefix(prefix, NormPrefix(b));
  (void)ComparePrefix(a, b);
  (void)Fold(a);
  std::string ka = NormRest(rest), kb = NormRest(b);
  double s = Similarity(ka, kb);
  if (!(s >= 0 && s <= 1)) __builtin_trap();
  (void)Similarity(a, b);
  (void)StripStamp(stem);
  (void)SameName(a, b);
  (void)PathKey(a);

  (void)lowerText(a);
  (void)trimText(a);
  (void)equalFold(a, b);
  return 0;
}
