// What a job is made of: the files found under the chosen paths, their order, and
// the notes on what was left out.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "expand_fixture.h"
#include "harness/harness.h"
#include "node/jobs/expand.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

TEST(Expand, JunkNames) {
  for (const char* junk : {"Thumbs.DB", "~$clip.docx", ".DS_Store", "clip.mov.CBTPART", "x.tmp", "desktop.ini"})
    EXPECT_TRUE(node::junkName(junk)) << junk;
  for (const char* fine : {"clip.mov", "thumbs.db.mov", "a~$b.mov"}) EXPECT_FALSE(node::junkName(fine)) << fine;
}

TEST(Expand, MediaOrderBySongThenPrefixThenName) {
  struct Case {
    const char *a, *b;
    bool less;
    const char* why;
  } cases[] = {
      {"/m/2.1 B.mov", "/m/10 A.mov", true, "song 2 before song 10"},
      {"/m/3.2 x.mov", "/m/03 Song/intro.mov", true, "a prefix before the folder's song alone"},
      {"/m/03 Song/intro.mov", "/m/4.1 y.mov", true, "the folder's song counts as the file's song"},
      {"/m/9.1 a.mov", "/m/apple.mov", true, "files without any song last"},
      {"/m/Banana.mov", "/m/apple.mov", false, "then by lower-cased name"},
      {"/m/1.2 a.mov", "/m/1.10 a.mov", true, "prefix parts compare as numbers"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(node::mediaLess(c.a, c.b), c.less) << c.why;
    if (c.less) {
      EXPECT_FALSE(node::mediaLess(c.b, c.a)) << c.why;
    }
  }
}

TEST(Expand, ReplaceJobsTakeMediaFilesOnceInMediaOrderAndNoteTheRest) {
  TempDir d;
  auto show = d / "Show";
  touch(show / "10 A.mov");
  touch(show / "2.1 B.mov");
  touch(show / "notes.txt");
  touch(show / ".hidden" / "1 h.mov");
  touch(show / "a/b/c/d/e/f/deep6.mov");    // 6 separators below the chosen folder: entered
  touch(show / "a/b/c/d/e/f/g/deep7.mov");  // 7: not entered
  touch(d / "doc.pdf");
  auto ex = node::expandPaths({show.string(), (show / "10 A.mov").string(), "  ", (d / "doc.pdf").string(),
                               (d / "gone.mov").string()});
  EXPECT_EQ(names(ex.files), (std::vector<std::string>{"2.1 B.mov", "10 A.mov", "deep6.mov"}));
  ASSERT_EQ(ex.notes.size(), 2u);
  EXPECT_EQ(ex.notes[0], "doc.pdf (không phải file media)");
  EXPECT_EQ(ex.notes[1].rfind("gone.mov (không mở được: ", 0), 0u) << ex.notes[1];
}

TEST(Expand, TwoThousandFilesAtMost) {
  TempDir d;
  for (int i = 0; i < 2500; ++i) touch(d / "many" / ("clip" + std::to_string(10000 + i) + ".mov"));
  auto media = node::expandPaths({(d / "many").string()});
  EXPECT_EQ(media.files.size(), 2000u);
  EXPECT_TRUE(media.notes.empty()) << "files cut off a replace job are not noted";

  auto copy = node::expandCopy({(d / "many").string()}, "");
  EXPECT_EQ(copy.files.size(), 2000u);
  EXPECT_EQ(copy.notes, (std::vector<std::string>{"chỉ gửi 2000 file đầu tiên mỗi lần"}));
}


// Files whose paths differ only in case or accents share one key: one of each pair
// travels, and the other is named in a note with the reason, never dropped unsaid.
TEST(Expand, AFileLeftOutForASharedPathKeyIsNamedWithWhy) {
  const std::string nfc = "Vi\xe1\xbb\x87t Nam.mp4";            // ệ as one code point
  const std::string nfd = "Vie\xcc\xa3\xcc\x82t Nam.mp4";       // e, dot below, circumflex
  struct Case {
    const char* why;
    std::vector<std::string> files;  // made in this order under one chosen folder
    bool copy;
    std::string kept;                // relative path of the file that travels
    std::string note;
  } cases[] = {
      {"case, one folder", {"Clip.mov", "clip.mov"}, false, "Clip.mov",
       "clip.mov (trùng tên với Clip.mov khi không phân biệt hoa/thường)"},
      {"case of a folder, copy job", {"Cam/x.mov", "cam/x.mov"}, true, "Cam/x.mov",
       "cam/x.mov (trùng tên với Cam/x.mov khi không phân biệt hoa/thường)"},
      {"two Unicode forms", {nfc, nfd}, false, nfd,
       nfc + " (trùng tên với " + nfd + " khi không phân biệt Unicode dựng sẵn/tổ hợp)"},
      {"accents", {"Viet.mov", "Vi\xe1\xbb\x87t.mov"}, true, "Viet.mov",
       "Vi\xe1\xbb\x87t.mov (trùng tên với Viet.mov khi không phân biệt dấu)"},
      {"case and accents", {"VIET.mov", "vi\xe1\xbb\x87t.mov"}, false, "VIET.mov",
       "vi\xe1\xbb\x87t.mov (trùng tên với VIET.mov khi không phân biệt hoa/thường và dấu)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto show = d / "Show";
    for (auto& f : c.files) touch(show / sys::pathFromUtf8(f));
    size_t made = 0;
    for (auto it = fs::recursive_directory_iterator(show); it != fs::recursive_directory_iterator(); ++it)
      made += it->is_regular_file();
    if (made < c.files.size()) continue;  // a file system that holds only one of the pair has nothing to leave out
    std::vector<std::string> files, notes;
    if (c.copy) {
      auto ex = node::expandCopy({show.string()}, show.string());
      for (auto& f : ex.files) files.push_back(f.path);
      notes = ex.notes;
    } else {
      auto ex = node::expandPaths({show.string()});
      files = ex.files;
      notes = ex.notes;
    }
    EXPECT_EQ(files, std::vector<std::string>{sys::utf8FromPath(show / sys::pathFromUtf8(c.kept))}) << c.why;
    EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.why;
  }
}

}  // namespace
}  // namespace cuebolt::test
