// Browser uploads into the staging folder, asked of a running node as pages do.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "transfer/download.h"
#include "uploads_fixture.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {

std::string bytes(size_t n, char seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// Sends the headers of an upload that declares `declared` bytes, then only `body`,
// then closes its sending side: the node sees the body break off. Returns the
// status line and the reply.
std::string brokenUpload(int port, const std::string& target, size_t declared, const std::string& body) {
  RawSock s;
  if (!s.connect(port)) throw std::runtime_error("connect");
  s.sendAll("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-Cbt-UI: 1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body);
  s.shutdownWrite();
  std::string reply;
  char buf[4096];
  for (int64_t k; (k = s.readSome(buf, sizeof buf, 20s)) > 0;) reply.append(buf, static_cast<size_t>(k));
  return reply;
}

// An upload whose sender holds its connection open half-way through the body, and
// sends the rest when told to.
class HeldUpload {
 public:
  HeldUpload(int port, const std::string& target, const std::string& whole, size_t first) : whole_(whole), at_(first) {
    if (!sock_.connect(port)) throw std::runtime_error("connect");
    send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Cbt-UI: 1\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, first));
  }
  ~HeldUpload() { cut(); }
  // Breaks the connection off with the body unfinished.
  void cut() { sock_.close(); }
  // Sends the rest of the body and returns the whole reply.
  std::string finish() {
    send(whole_.substr(at_));
    std::string reply;
    char buf[4096];
    for (int64_t k; (k = sock_.readSome(buf, sizeof buf, 30s)) > 0;) {
      reply.append(buf, static_cast<size_t>(k));
      if (reply.find("\r\n\r\n") != std::string::npos && reply.back() == '\n') break;
    }
    return reply;
  }

 private:
  void send(const std::string& data) {
    if (!sock_.sendAll(data)) throw std::runtime_error("send");
  }
  RawSock sock_;
  std::string whole_;
  size_t at_;
};

TEST_F(UploadsTest, NewUploadsTakeTheNextFreeNumber) {
  const fs::path batch = staging / "Drop 2026-03-05 09.07";
  std::vector<std::string> paths;
  for (char seed : {'a', 'b', 'c'}) {
    auto r = upload(queryOf({{"name", "C:\\show\\30.1 Intro.mov"}, {"batch", "2026-03-05 09.07"}}), bytes(1000, seed));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json().contains("root")) << "a drop upload has no copy root";
    paths.push_back(r.json()["path"]);
    EXPECT_EQ(readFile(paths.back()), bytes(1000, seed));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{(batch / "30.1 Intro.mov").string(), (batch / "30.1 Intro (2).mov").string(),
                                             (batch / "30.1 Intro (3).mov").string()}));

  // An abandoned partial file keeps its name taken and stays as it is.
  writeFileAtomic(batch / "Outro.mov.cbtpart", "half", 0644);
  auto r = upload(queryOf({{"name", "Outro.mov"}, {"batch", "2026-03-05 09.07"}}), "whole");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], (batch / "Outro (2).mov").string());
  EXPECT_EQ(readFile(batch / "Outro.mov.cbtpart"), "half");

  // A copy upload: "Gửi " batches, the batch folder as the root, names without an
  // extension numbered at their end.
  for (std::string want : {"README", "README (2)"}) {
    auto c = upload(queryOf({{"name", "README"}, {"batch", "b1"}, {"copy", "1"}}), "x");
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(c.json()["path"], sys::utf8FromPath(staging / sys::pathFromUtf8("Gửi b1") / want));
    EXPECT_EQ(c.json()["root"], sys::utf8FromPath(staging / sys::pathFromUtf8("Gửi b1")));
  }
  for (const auto& e : fs::recursive_directory_iterator(staging))
    EXPECT_FALSE(endsWith(e.path().string(), ".cbtpart") && e.path().filename() != "Outro.mov.cbtpart")
        << e.path();
}

TEST_F(UploadsTest, UploadsOfOneNameAtOnceNeverShareAFile) {
  constexpr int kN = 6;
  std::vector<std::string> got(kN);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kN; ++i)
      senders.emplace_back([&, i] {
        auto r = upload(queryOf({{"name", "clip.mov"}, {"batch", "same"}}), bytes(400'000, static_cast<char>('a' + i)));
        if (r.status == 200) got[i] = r.json()["path"];
      });
  }
  std::set<std::string> distinct;
  for (int i = 0; i < kN; ++i) {
    ASSERT_FALSE(got[i].empty()) << i;
    distinct.insert(fs::path(got[i]).filename().string());
    EXPECT_TRUE(readFile(got[i]) == bytes(400'000, static_cast<char>('a' + i))) << got[i];
  }
  EXPECT_EQ(distinct, (std::set<std::string>{"clip.mov", "clip (2).mov", "clip (3).mov", "clip (4).mov",
                                             "clip (5).mov", "clip (6).mov"}));
}

TEST_F(UploadsTest, NameChecksAndLandingFolders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> q;
    int status;
    std::string want;  // the error, or the path below staging
  } cases[] = {
      {{{"name", "notes.txt"}, {"batch", "b"}}, 400, "không phải file media: notes.txt"},
      {{{"name", "notes.txt"}, {"batch", "b"}, {"copy", "1"}}, 200, "Gửi b/notes.txt"},
      {{{"name", "notes.txt"}, {"batch", "b"}, {"copy", "yes"}}, 400, "không phải file media: notes.txt"},
      {{{"name", "x/Desktop.ini"}, {"batch", "b"}, {"copy", "1"}}, 400, "bỏ qua file hệ thống: Desktop.ini"},
      {{{"name", "~$cue.docx"}, {"batch", "b"}, {"copy", "1"}}, 400, "bỏ qua file hệ thống: ~$cue.docx"},
      {{{"batch", "b"}}, 400, "thiếu tên file"},
      {{{"name", "a.mov"}}, 400, "thiếu tên file"},
      {{{"name", "a.mov"}, {"batch", ""}}, 400, "thiếu tên file"},
      {{{"name", "a:b?.mov"}, {"batch", " 09:07 / x. "}}, 200, "Drop 09_07 _ x/a_b_.mov"},
      {{{"name", "a.txt"}, {"batch", "b"}, {"copy", "1"}, {"rel", "1/2/3/4/5/6/7/8/9/10/11/12"}}, 200,
       "Gửi b/1/2/3/4/5/6/7/8/9/10/a.txt"},
      {{{"name", "a.txt"}, {"batch", "b"}, {"copy", "1"}, {"rel", "..\\../ . /x//../ y? "}}, 200,
       "Gửi b/x/y_/a.txt"},
      {{{"name", "a.mov"}, {"batch", "b"}, {"dir", "D:\\Show\\30 Intro"}}, 200, "Drop b/30 Intro/a.mov"},
      {{{"name", "a.mov"}, {"batch", "b"}, {"dir", "/home/crew/Videos"}}, 200, "Drop b/a.mov"},
      {{{"name", "b.mov"}, {"batch", "b"}, {"dir", "/home/crew/2024 Tour"}}, 200, "Drop b/b.mov"},
      {{{"name", "a.txt"}, {"batch", "b"}, {"copy", "1"}, {"dir", "/x/30 Intro"}}, 200, "Gửi b/a.txt"},
      // Cut to fit, the extension kept, and marked with a hash of the whole name.
      {{{"name", std::string(300, 'n') + ".mov"}, {"batch", "b"}}, 200,
       "Drop b/" + std::string(219, 'n') + "~1ff1b5.mov"},
      {{{"name", "a.mov"}, {"batch", "b"}, {"dir", std::string("30 In\x01tro")}}, 400,
       "đường dẫn hoặc tham số có ký tự điều khiển"},
  };
  for (const auto& c : cases) {
    std::string q;
    for (const auto& [k, v] : c.q) q += (q.empty() ? "?" : "&") + k + "=" + urlEncode(v);
    auto r = upload(q, "data");
    ASSERT_EQ(r.status, c.status) << q << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"], c.want) << q;
      auto p = part(q);
      EXPECT_EQ(p.status, 400) << q;
      EXPECT_EQ(p.json()["error"], c.want) << q;
    } else {
      EXPECT_EQ(r.json()["path"], sys::utf8FromPath(staging / sys::pathFromUtf8(nativePath(c.want)))) << q;
    }
  }
}

TEST_F(UploadsTest, ABrokenUploadResumesFromWhatArrived) {
  const std::string whole = bytes(3'000'000, 'r');
  const std::string q = queryOf({{"name", "30.2 Verse.mp4"}, {"batch", "b"}});
  const fs::path final = staging / "Drop b" / "30.2 Verse.mp4";
  const fs::path partial = final.string() + ".cbtpart";

  EXPECT_EQ(part(q).json()["have"], 0);
  std::string reply = brokenUpload(port, "/ui/upload" + q, whole.size(), whole.substr(0, 1'200'000));
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"error":"tải lên lỗi: )"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(final));
  ASSERT_EQ(part(q).json()["have"], 1'200'000);

  // Asking for more than arrived: start again. (The node answers before it reads
  // the body, so a short one keeps the exchange simple.)
  auto ahead = upload(q + "&offset=1200001", "x");
  EXPECT_EQ(ahead.status, 409);
  EXPECT_EQ(ahead.json()["error"], "phần đã nhận không khớp — gửi lại từ đầu");
  EXPECT_EQ(part(q).json()["have"], 1'200'000);

  // Resuming before the end drops what lies past the offset.
  auto resumed = upload(q + "&offset=1000000", whole.substr(1'000'000));
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json()["path"], final.string());
  EXPECT_TRUE(readFile(final) == whole);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(part(q).json()["have"], 0);

  // An offset that does not parse is a new upload.
  auto fresh = upload(q + "&offset=abc", "new");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.json()["path"], (staging / "Drop b" / "30.2 Verse (2).mp4").string());
}

TEST_F(UploadsTest, AResumeNeverWritesIntoAnUploadStillArriving) {
  const std::string mine = bytes(2'000'000, 'm');
  const std::string q = queryOf({{"name", "40 Finale.mov"}, {"batch", "b"}});
  const fs::path final = staging / "Drop b" / "40 Finale.mov";
  HeldUpload held(port, "/ui/upload" + q, mine, 1'000'000);
  ASSERT_TRUE(eventually([&] { return part(q).json()["have"] == 1'000'000; }, 20s));

  // Another connection asks to go on from there (a page that gave up on the first
  // one, or a second upload of the same name told to resume the un-numbered one).
  // It waits a while for the first to break off, which never happens here.
  auto other = upload(q + "&offset=1000000", bytes(1'000'000, 'o'));
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(other.json()["error"], "file này đang được tải lên ở kết nối khác — gửi lại từ đầu");

  std::string reply = held.finish();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(readFile(final) == mine) << "the file holds the bytes of one upload only";
}

TEST_F(UploadsTest, AFileMadeAtTheNameDuringAnUploadStaysAndTheUploadTakesTheNextNumber) {
  const std::string mine = bytes(2'000'000, 'm');
  const std::string q = queryOf({{"name", "41 Encore.mov"}, {"batch", "b"}});
  const fs::path folder = staging / "Drop b";
  HeldUpload held(port, "/ui/upload" + q, mine, 1'000'000);
  ASSERT_TRUE(eventually([&] { return part(q).json()["have"] == 1'000'000; }, 20s));
  writeFileAtomic(folder / "41 Encore.mov", "the user's", 0644);

  std::string reply = held.finish();
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  const Json got = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  EXPECT_EQ(got["path"], sys::utf8FromPath(folder / "41 Encore (2).mov"));
  EXPECT_TRUE(readFile(folder / "41 Encore.mov") == "the user's");
  EXPECT_TRUE(readFile(folder / "41 Encore (2).mov") == mine);
  EXPECT_FALSE(fs::exists(folder / "41 Encore.mov.cbtpart"));
}

TEST_F(UploadsTest, AResumeRightAfterABreakWaitsForTheBrokenConnectionToLetGo) {
  // A page resumes as soon as its connection breaks; the node may see the break a
  // moment later. The resume goes on where the part ends, under the same name.
  const std::string mine = bytes(2'000'000, 'm');
  const std::string q = queryOf({{"name", "43 Reprise.mov"}, {"batch", "b"}, {"up", "page-7"}});
  const fs::path folder = staging / "Drop b";
  HeldUpload held(port, "/ui/upload" + q, mine, 1'000'000);
  ASSERT_TRUE(eventually([&] { return part(q).json()["have"] == 1'000'000; }, 20s));

  auto resumed = std::async(std::launch::async, [&] { return upload(q + "&offset=1000000", mine.substr(1'000'000)); });
  // Not a wait for a state: it lets the resume reach the node while the first
  // connection is still open, which is the case shown (either order must succeed).
  std::this_thread::sleep_for(300ms);
  held.cut();
  auto r = resumed.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["path"], (folder / "43 Reprise.mov").string());
  EXPECT_TRUE(readFile(folder / "43 Reprise.mov") == mine);
  EXPECT_FALSE(fs::exists(transfer::partialPath(folder / "43 Reprise.mov"))) << "no part is left behind";
}

TEST_F(UploadsTest, AResumeContinuesOnlyAnUploadOfItsOwnLength) {
  const std::string first = bytes(3'000'000, 'f');
  const std::string q = queryOf({{"name", "41 Encore.mov"}, {"batch", "b"}});
  const fs::path final = staging / "Drop b" / "41 Encore.mov";
  brokenUpload(port, "/ui/upload" + q, first.size(), first.substr(0, 1'200'000));
  ASSERT_EQ(part(q).json()["have"], 1'200'000);

  // A second file of that name, 2 MB in all, broke too and is told to resume here.
  auto mixed = upload(q + "&offset=1200000", bytes(800'000, 's'));
  EXPECT_EQ(mixed.status, 409) << mixed.body;
  EXPECT_EQ(mixed.json()["error"], "phần đã nhận không khớp — gửi lại từ đầu");
  EXPECT_FALSE(fs::exists(final)) << "no mixed file is ever reported complete";
  EXPECT_EQ(part(q).json()["have"], 1'200'000) << "the first upload's part stays for its own resume";

  auto resumed = upload(q + "&offset=1200000", first.substr(1'200'000));
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(readFile(final) == first);
}

TEST_F(UploadsTest, AResumeContinuesOnlyItsOwnUpload) {
  // Two files of one name and one size, each broken off.
  const std::string a = bytes(3'000'000, 'a'), b = bytes(3'000'000, 'b');
  const std::string q = queryOf({{"name", "42 Same.mov"}, {"batch", "b"}});
  const fs::path folder = staging / "Drop b";
  brokenUpload(port, "/ui/upload" + q + "&up=first-1", a.size(), a.substr(0, 1'200'000));
  brokenUpload(port, "/ui/upload" + q + "&up=second_2", b.size(), b.substr(0, 1'000'000));
  EXPECT_EQ(part(q + "&up=first-1").json()["have"], 1'200'000);
  EXPECT_EQ(part(q + "&up=second_2").json()["have"], 1'000'000);
  EXPECT_EQ(part(q + "&up=third").json()["have"], 0) << "another upload has no part here";

  struct Case {
    const char* why;
    std::string query;
  } foreign[] = {
      {"no upload id", q + "&offset=1200000"},
      {"another upload's id", q + "&up=third&offset=1200000"},
  };
  for (const auto& c : foreign) {
    auto r = upload(c.query, b.substr(1'200'000));
    EXPECT_EQ(r.status, 409) << c.why << ": " << r.body;
  }
  EXPECT_EQ(upload(q + "&up=a/b", "x").status, 400) << "an id of another form";

  auto second = upload(q + "&up=second_2&offset=1000000", b.substr(1'000'000));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["path"], (folder / "42 Same (2).mov").string());
  EXPECT_TRUE(readFile(folder / "42 Same (2).mov") == b);
  auto first = upload(q + "&up=first-1&offset=1200000", a.substr(1'200'000));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(readFile(folder / "42 Same.mov") == a);
}

TEST_F(UploadsTest, APartLeftFromBeforeARestartIsNeverContinued) {
  const std::string whole = bytes(2'000'000, 'w');
  const std::string q = queryOf({{"name", "43 Late.mov"}, {"batch", "b"}});
  const fs::path final = staging / "Drop b" / "43 Late.mov";
  brokenUpload(port, "/ui/upload" + q, whole.size(), whole.substr(0, 800'000));
  ASSERT_EQ(part(q).json()["have"], 800'000);

  ASSERT_EQ(proc->stop(), 0);
  fs::remove(dir / "cfg" / "run.json");  // the next run writes its own
  start(media);
  // Nothing tells whose bytes the part holds: no resume continues it.
  EXPECT_EQ(part(q + "&up=late").json()["have"], 0);
  auto other = upload(q + "&offset=800000", bytes(500'000, 'z'));  // a file of another size
  EXPECT_EQ(other.status, 409) << other.body;
  auto same = upload(q + "&offset=800000", whole.substr(800'000));
  EXPECT_EQ(same.status, 409) << same.body;
  EXPECT_FALSE(fs::exists(final));
}

TEST_F(UploadsTest, ALockedBoxRefusesUploadsButNotSlotQuestions) {
  ASSERT_EQ(pagePost(port, "/ui/boxlock", R"({"box":"drop","locked":true})").status, 200);
  const std::string lockText = "ô “Thả vào Resolume” đang khoá — mở khoá trên " + cfg.nodeName + " rồi gửi lại";
  const std::string q = queryOf({{"name", "a.mov"}, {"batch", "b"}});
  auto up = upload(q, "x");
  EXPECT_EQ(up.status, 423);
  EXPECT_EQ(up.json()["error"], lockText);
  auto p = part(q);
  EXPECT_EQ(p.status, 423);
  EXPECT_EQ(p.json()["error"], lockText);
  // A manual slot upload asks about its own batch folder.
  fs::create_directories(staging / "Thay tay b");
  writeFileAtomic(staging / "Thay tay b" / "a.mov.cbtpart", "12345", 0644);
  auto slot = part(q + "&kind=slot");
  EXPECT_EQ(slot.status, 200);
  EXPECT_EQ(slot.json()["have"], 5);
  // The copy box is open.
  EXPECT_EQ(upload(queryOf({{"name", "a.txt"}, {"batch", "b"}, {"copy", "1"}}), "x").status, 200);
}

TEST_F(UploadsTest, GuestUploadsLandInGuestBatches) {
  std::string guest = node::signSession(cfg, "guest", 60s, node::unixNow());
  for (const char* copy : {"", "1"}) {
    auto r = upload(queryOf({{"name", "30.1 Intro.mov"}, {"batch", "b"}, {"copy", copy}}), "x", guest);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sys::pathFromUtf8(r.json()["path"].get<std::string>()).parent_path(), staging / sys::pathFromUtf8("Khách gửi b")) << copy;
  }
  Call c;
  c.target = "/ui/upload/part" + queryOf({{"name", "30.1 Intro.mov"}, {"batch", "b"}, {"kind", "slot"}});
  c.hostHeader = "show.example";
  c.headers = {{"Cookie", "cbts=" + guest}};
  fs::create_directories(staging / sys::pathFromUtf8("Khách thay b"));
  writeFileAtomic(staging / sys::pathFromUtf8("Khách thay b") / "30.1 Intro.mov.cbtpart", "abc", 0644);
  EXPECT_EQ(request(port, c).json()["have"], 3);
  // Without a session there is no upload at all.
  c.method = "POST";
  c.target = "/ui/upload" + queryOf({{"name", "a.mov"}, {"batch", "b"}});
  c.headers = {{"X-Cbt-UI", "1"}};
  EXPECT_EQ(request(port, c).status, 401);
}

}  // namespace
}  // namespace cuebolt::test
