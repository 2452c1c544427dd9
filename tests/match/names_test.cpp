#include <gtest/gtest.h>

#include <string>

#include "match/names.h"
#include "match/unicode.h"

namespace cuebolt::match {
namespace {

TEST(FoldTable, HoldsTheGeneratedLatinLetters) {
  // 488 decomposable Latin letters of the two blocks plus Æ æ Ø ø ß Đ đ; the count
  // changes only when the table is generated again from other Unicode data.
  EXPECT_EQ(kFoldTableSize, 495u);
  for (size_t i = 1; i < kFoldTableSize; ++i) ASSERT_LT(kFoldTable[i - 1].from, kFoldTable[i].from);
  for (size_t i = 0; i < kFoldTableSize; ++i) {
    ASSERT_GE(kFoldTable[i].to, U'a');
    ASSERT_LE(kFoldTable[i].to, U'z');
  }
  EXPECT_EQ(foldLetter(U'Ậ'), U'a');  // decomposes through Ạ to A
  EXPECT_EQ(foldLetter(U'ư'), U'u');
  EXPECT_EQ(foldLetter(U'ǅ'), 0u);   // compatibility decomposition only
  EXPECT_EQ(foldLetter(U'Ł'), 0u);   // no decomposition
  EXPECT_EQ(foldLetter(U'ɐ'), 0u);
}

TEST(Names, IsMediaTakesFinishedMediaFilesOnly) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"Intro.MOV", true},
      {"C:\\Show\\30.1 Intro.mp4", true},
      {"a/b/clip.hap", true},
      {"song.flac", true},
      {"~$Intro.mov", false},           // Office lock file
      {".Intro.mov", false},            // hidden
      {"Intro.mov.cbtpart", false},     // still being written
      {"Intro.mov.PART", false},
      {"Intro.mov.crdownload", false},
      {"Intro", false},
      {"Intro.txt", false},
      {"dir/", false},
      {"", false},
      {"x.m\u212Av", true},  // KELVIN SIGN lower-cases to "k"
  };
  for (auto& c : cases) EXPECT_EQ(isMedia(c.path), c.want) << c.path;
}

TEST(Names, PathPartsAcceptBothSeparators) {
  EXPECT_EQ(baseName("a/b/c.mov"), "c.mov");
  EXPECT_EQ(baseName("C:\\x\\y.mov"), "y.mov");
  EXPECT_EQ(baseName("a/b//"), "b");
  EXPECT_EQ(baseName("/"), "");
  EXPECT_EQ(baseName(""), "");
  EXPECT_EQ(dirName("a/b/c.mov"), "b");
  EXPECT_EQ(dirName("a\\b\\c.mov"), "b");
  EXPECT_EQ(dirName("c.mov"), "");
  EXPECT_EQ(dirName("/c.mov"), "");
}

TEST(Names, StemCutsOnlyShortExtensions) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Intro.mov", "Intro"},
      {"Song 1.5", "Song 1.5"},       // digits alone are a number, not an extension
      {"Take 2.final", "Take 2"},
      {"clip.backup", "clip.backup"},  // 7 bytes with the dot
      {"Intro.", "Intro"},
      {"a.b c", "a.b c"},              // would hold a space
      {"Intro.v2", "Intro"},
      {".mov", ""},
      {"dir.x/name", "dir.x/name"},    // "/" stops the search
      {"dir\\name.mov", "dir\\name"},  // "\" does not
      {"noext", "noext"},
  };
  for (auto& c : cases) EXPECT_EQ(stem(c.in), c.want) << c.in;
}

TEST(Names, SplitReadsTheLeadingNumber) {
  struct Case {
    const char* stem;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"30.1 Intro", "30.1", "Intro"},
      {"030,01-Intro", "30.1", "Intro"},
      {"30", "30", ""},
      {"30_1 Intro", "30", "1 Intro"},
      {"Intro 30", "", "Intro 30"},
      {"30abc", "", "30abc"},
      {" 7 - Outro", "7", "Outro"},
      {"7.", "7", ""},
      {"1,2,3 x", "1.2.3", "x"},
      {"Intro", "", "Intro"},
      {"30.1abc", "30", "1abc"},  // the last group gives way to the separator before it
      {"  Đêm  ", "", "Đêm"},
      {"\u00a030 Intro\u3000", "", "30 Intro"},  // no-break space is not \s, yet is trimmed
  };
  for (auto& c : cases) {
    auto [prefix, rest] = split(c.stem);
    EXPECT_EQ(prefix, c.prefix) << c.stem;
    EXPECT_EQ(rest, c.rest) << c.stem;
  }
  EXPECT_EQ(prefixOf("C:\\Show\\030.01-Outro.mp4"), "30.1");
  EXPECT_EQ(prefixOf("Intro.mov"), "");
}

TEST(Names, PrefixNormalisationAndSongs) {
  EXPECT_EQ(normPrefix("030.010"), "30.10");
  EXPECT_EQ(normPrefix("1,5"), "1.5");
  EXPECT_EQ(normPrefix("00"), "0");
  EXPECT_EQ(normPrefix(".30.1."), "30.1");
  EXPECT_EQ(normPrefix("0.0"), "0.0");
  EXPECT_EQ(normPrefix(" 1..2 "), "1.0.2");

  EXPECT_TRUE(looksLikePrefix(" 30.1 "));
  EXPECT_TRUE(looksLikePrefix("1,5."));
  EXPECT_FALSE(looksLikePrefix("1..2"));
  EXPECT_FALSE(looksLikePrefix("..."));
  EXPECT_FALSE(looksLikePrefix("30a"));

  EXPECT_EQ(song("30.1.2"), "30");
  EXPECT_EQ(song("7"), "7");
  EXPECT_TRUE(inSong("30.1", "30"));
  EXPECT_TRUE(inSong("30", "30"));
  EXPECT_FALSE(inSong("300.1", "30"));
  EXPECT_FALSE(inSong("3", "30"));
}

TEST(Names, SongOfFolderSkipsYearsIdsAndDates) {
  struct Case {
    const char* folder;
    const char* want;
  } cases[] = {
      {"12 Ballad", "12"}, {"012. Ballad", "12"}, {"1.2 Medley", "1"},  {"2024 Tour", ""},
      {"05.03.2026 Show", ""}, {"Ballad 12", ""}, {"0 Intro", "0"},   {"999 x", "999"},
      {"1000 x", ""},     {"0001 x", "1"},     {"01.02.2026", ""},    {"1.2.3 x", "1"},
      {"12abc", ""},
  };
  for (auto& c : cases) EXPECT_EQ(songOfFolder(c.folder), c.want) << c.folder;
  EXPECT_EQ(folderSong("D:\\Show\\12 Ballad\\1.1 Intro.mov"), "12");
  EXPECT_EQ(folderSong("12 Ballad/x"), "12");
  EXPECT_EQ(folderSong("1.1 Intro.mov"), "");
}

TEST(Names, ComparePrefixSortsNumbersPartByPart) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"", "", 0},        {"", "1", 1},          {"1", "", -1},        {"9", "10", -1},
      {"10.2", "10.10", -1}, {"2", "10", -1},    {"30", "30.1", -1},   {"30.1", "30.2", -1},
      {"030.1", "30.1", 0}, {"30.2", "30.1", 1}, {"30.1", "30", 1},    {"1.9.1", "1.10", -1},
  };
  for (auto& c : cases) EXPECT_EQ(comparePrefix(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Names, FoldDropsCaseAndDiacritics) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Đêm Nhạc", "dem nhac"},
      {"ĐẶNG", "dang"},
      {"Ångström", "angstrom"},
      {"Łódź", "łodz"},  // Ł has no decomposition and is only lower-cased
      {"Æon", "aon"},
      {"Straße", "strase"},
      {"De\u0301m", "dem"},         // decomposed input folds like precomposed
      {"ΑΒΓ", "αβγ"},               // other scripts: simple lower case
      {"\u1E9E", "\u00DF"},         // capital sharp s lower-cases, and stays ß
      {"Ǆ", "ǆ"},                   // compatibility decomposition only
      {std::string("a\xFFz"), "a\xEF\xBF\xBDz"},  // a malformed byte is U+FFFD
      {"Việt Nam ơi ư", "viet nam oi u"},
  };
  for (auto& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

TEST(Names, NormRestKeepsTheNameWithoutMarkers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Intro Final v2 (3)", "intro"},
      {"Bản sao Intro", "intro"},
      {"Intro 2024-05-01", "intro"},
      {"final new copy", ""},  // markers sharing separators need the later passes
      {"(1)", ""},
      {"ver 2 Intro", "intro"},
      {"Intro_20240501", "intro"},
      {"Intro_v10b", "intro"},
      {"Mới Intro FIX", "intro"},
      {"Intro v12345", "introv12345"},  // five digits are no version
      {"Renew", "renew"},               // "new" inside a word is no noise word
      {"Đêm nhạc 2", "demnhac2"},
      {"Intro 2024", "intro2024"},      // four digits alone are no date
      {"Intro 240501", "intro"},
  };
  for (auto& c : cases) EXPECT_EQ(normRest(c.in), c.want) << c.in;
}

TEST(Names, SimilarityIsDiceOverBytePairs) {
  EXPECT_DOUBLE_EQ(similarity("intro", "intro"), 1);
  EXPECT_DOUBLE_EQ(similarity("", ""), 1);
  EXPECT_DOUBLE_EQ(similarity("a", "ab"), 0);
  EXPECT_DOUBLE_EQ(similarity("intro", "introx"), 8.0 / 9);
  EXPECT_DOUBLE_EQ(similarity("abab", "baba"), 2.0 / 3);
  EXPECT_DOUBLE_EQ(similarity("aaaa", "aa"), 2.0 / 4);  // each pair counts once per occurrence
  EXPECT_DOUBLE_EQ(similarity("abc", "xyz"), 0);
}

TEST(Names, StripStampRemovesTheNodesStamps) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Intro 05.03.2026 09h07p", "Intro"},
      {"Intro 05.03.2026 09h07p (2)", "Intro"},
      {"Intro 05.03.2026 09h07p 06.03.2026 10h00p", "Intro"},
      {"Intro 5.3.2026 9h7p", "Intro"},
      {"Intro 05.03.2026 09H07P", "Intro 05.03.2026 09H07P"},  // upper case is no stamp
      {" 05.03.2026 09h07p", " 05.03.2026 09h07p"},            // nothing but blanks before it
      {"Intro05.03.2026 09h07p", "Intro05.03.2026 09h07p"},    // needs a blank in front
      {"Intro 05.03.2026 09h07p (1234)", "Intro 05.03.2026 09h07p (1234)"},
      {"Intro", "Intro"},
  };
  for (auto& c : cases) EXPECT_EQ(stripStamp(c.in), c.want) << c.in;
  // At most three stamps go.
  EXPECT_EQ(stripStamp("A 1.1.2026 1h1p 1.1.2026 1h1p 1.1.2026 1h1p 1.1.2026 1h1p"),
            "A 1.1.2026 1h1p");
}

TEST(Names, SameNameIgnoresStampsCaseAndAccents) {
  EXPECT_TRUE(sameName("Intro 05.03.2026 09h07p.MOV", "intro.mov"));
  EXPECT_TRUE(sameName("D:\\a\\Đêm.mov", "/b/dem.MOV"));
  EXPECT_FALSE(sameName("Intro.mov", "Intro.mp4"));
  EXPECT_FALSE(sameName("Intro.mov", "Outro.mov"));
  EXPECT_TRUE(sameName("x.mo\u212A", "x.mok"));  // extensions compare by case folding
}

TEST(Names, PathKeyIsOneFormPerPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Media\\Intro.mov", "c:/media/intro.mov"},
      {"file:///c:/media/INTRO.mov", "c:/media/intro.mov"},
      {"\\\\server\\share\\a.mov", "/server/share/a.mov"},
      {"  FILE:///C:/A//B\\c.MOV \t", "c:/a/b/c.mov"},
      {"file://server/x", "server/x"},
      {"/Đêm///Nhạc.mov", "/dem/nhac.mov"},
  };
  for (auto& c : cases) EXPECT_EQ(pathKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cuebolt::match
