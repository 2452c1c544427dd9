// Receiving the files of a job from an origin that behaves, and from one that does
// not: the states and messages each case shows, and whether it retries or stops.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "fake_origin.h"
#include "fakes/fake_resolume.h"
#include "netx/kinds.h"
#include "node/receive/receive.h"
#include "origin_rig.h"
#include "recv_rig.h"
#include "resmgr_rig.h"
#include "transfer/download.h"
#include "transfer/hash.h"
#include "sys/wide.h"

namespace cuebolt::test {
namespace {

using Blob = FakeOrigin::Blob;

// Node id under which most tests register the fake origin. knowPeer and job must be given the same
// id, since the job names its origin by it; a test that wants an unreachable origin uses another
// id that is never registered.
const std::string kOrigin = "0a0b0c0d0e0f1011";

// A file that is absent reads as a fixed text no test pattern equals, so the comparison fails and
// shows the reason in its output.
std::string readAll(const fs::path& p) { return fs::exists(p) ? readFile(p) : std::string("<missing>"); }

// Sends two files, one inside a folder and one without. The stamp goes on the outermost name:
// "Show/a/clip.mov" lands under "Show <stamp>/a", keeping the file's own name, while the lone
// "b.mov" becomes "b <stamp>.mov".
TEST(Receive, ACopyJobLandsWithItsFolderTreeVerifiedAndSaved) {
  RecvRig rig;
  FakeOrigin origin(patterned(300000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  const int64_t size = static_cast<int64_t>(origin.data().size());
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", size, "Show/a"}, {"b.mov", size, ""}}, true,
                     "05.03.2026 09h07p");
  rig.n->receiver().startItem(job.id, 0);
  rig.n->receiver().startItem(job.id, 1);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  ASSERT_TRUE(rig.waitPhase(job.id, 1, "saved")) << rig.item(job.id, 1).msg;

  auto tree = rig.media / "Show 05.03.2026 09h07p" / "a" / "clip.mov";
  EXPECT_EQ(readAll(tree), origin.data());
  EXPECT_EQ(readAll(rig.media / "b 05.03.2026 09h07p.mov"), origin.data());
  auto it = rig.item(job.id, 0);
  // The shown text puts ‹media› in place of the media folder's path, while newPath holds the full
  // path. Anything that opens the file has to use newPath, not the message.
  EXPECT_EQ(it.msg, "đã lưu vào " + nativePath("‹media›/Show 05.03.2026 09h07p/a"));
  EXPECT_EQ(it.newPath, tree.string());
  EXPECT_EQ(it.done, size);
  EXPECT_GT(it.doned, 0);
  // The speed goes back to zero with the final state, otherwise a finished item would still look
  // as if it were moving.
  EXPECT_EQ(it.speed, 0);
  EXPECT_EQ(rig.item(job.id, 1).msg, "đã lưu vào ‹media›");
  // The work record is kept apart from the shown item state. Its verified flag and local path
  // belong together: the second start below finds a verified file in place and fetches nothing.
  auto w = rig.n->state().work(job.id, 0);
  EXPECT_TRUE(w.verified);
  EXPECT_EQ(w.localPath, tree.string());
  EXPECT_FALSE(fs::exists(transfer::partialPath(tree)));
  EXPECT_EQ(rig.n->state().knownHash(tree), origin.sha());
  // The saved phase can be visible before the task has left the receiver. Waiting for zero here
  // makes sure the start below is a run of its own.
  EXPECT_TRUE(eventually([&] { return rig.n->receiver().runningCount() == 0; }));

  // Started again (a restart, a retry), a verified file still in place is not fetched.
  auto before = origin.ranges().size();
  // The phase is "saved" before and after this run, so it cannot tell whether the run took place.
  // The test waits for a higher seq than the one read earlier, and for the task to end, before it
  // counts the requests.
  rig.n->receiver().startItem(job.id, 0);
  EXPECT_TRUE(eventually([&] { return rig.item(job.id, 0).seq > it.seq && rig.n->receiver().runningCount() == 0; }));
  EXPECT_EQ(rig.item(job.id, 0).phase, "saved");
  EXPECT_EQ(origin.ranges().size(), before);
}

// The first 70000 of 200000 bytes are already on disk under the partial name, so the receiver
// should ask for "bytes=70000-" and append the remaining 130000. Comparing the whole file shows
// they went to the right offset.
TEST(Receive, APartialFileIsResumedFromItsLength) {
  RecvRig rig;
  FakeOrigin origin(patterned(200000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  const int64_t size = static_cast<int64_t>(origin.data().size());
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", size, ""}}, true);
  // Copied files sent without a folder and without a stamp land in this folder. Its name is not
  // ASCII, so it goes through pathFromUtf8: on Windows a narrow string given to a path is not read
  // as UTF-8.
  auto dest = rig.media / sys::pathFromUtf8("Gửi") / "clip.mov";
  fs::create_directories(dest.parent_path());
  writeFileAtomic(transfer::partialPath(dest), origin.data().substr(0, 70000));
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  // The complete list is compared, so a first request without a range, or a second one of any
  // sort, fails the test.
  EXPECT_EQ(origin.ranges(), (std::vector<std::string>{"bytes=70000-"}));
  EXPECT_EQ(readAll(dest), origin.data());
}

// A failed attempt keeps the bytes received, shows why, and the next pass goes on
// from there.
TEST(Receive, FailuresThatRetryShowTheirMessageAndResume) {
  // Each case makes the first attempt fail in its own way and names the message shown until the
  // second attempt. A cut or stalled transfer leaves bytes to resume from; a refused one leaves
  // none.
  struct Case {
    const char* why;
    // Filled in by position: the kind of answer, the HTTP status, the error text, then the number
    // of bytes sent before the fault.
    Blob fault;
    std::string msg;     // while the retry waits
    // Empty means a request without a range. That is right for the 503 and 500 cases, where no
    // byte of the file arrived and the retry starts from the beginning.
    std::string range;   // of the retry
  } cases[] = {
      {"connection cut", Blob{Blob::Cut, 0, "", 50000},
       "mất kết nối, thử lại (thiếu dữ liệu: 50000/150000 byte) — sẽ nhận tiếp phần còn lại", "bytes=50000-"},
      {"silent sender", Blob{Blob::Stall, 0, "", 40000},
       "mất kết nối, thử lại (mạng im lặng quá 400ms) — sẽ nhận tiếp phần còn lại", "bytes=40000-"},
      {"busy sender", Blob{Blob::Status, 503, "máy gốc đang bận gửi"},
       "máy gửi đang bận gửi cho máy khác — chờ lượt, phần đã nhận giữ nguyên", ""},
      {"unexpected status", Blob{Blob::Status, 500, "hỏng"},
       "mất kết nối, thử lại (máy gốc trả 500: {\"error\":\"hỏng\"}\n) — sẽ nhận tiếp phần còn lại", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecvRig rig;
    FakeOrigin origin(patterned(150000));
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    // The second answer is held until a value is put in this channel. Without the gate the retry
    // could finish and overwrite the waiting message before the test had seen it.
    Chan<int> go(1);
    Blob held;
    held.gate = &go;
    origin.script({c.fault, held});
    auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 150000, ""}}, true);
    rig.n->receiver().startItem(job.id, 0);
    EXPECT_TRUE(rig.waitMsg(job.id, 0, c.msg)) << rig.item(job.id, 0).msg;
    // Waiting for a retry is not a phase of its own: the item stays in "downloading" and only its
    // message tells that it waits.
    EXPECT_EQ(rig.item(job.id, 0).phase, "downloading");
    go.tryPush(1);
    ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
    auto ranges = origin.ranges();
    ASSERT_GE(ranges.size(), 2u);
    // The last request is the retry. After a cut at 50000 of 150000 bytes it must ask for
    // "bytes=50000-", which proves that the failed attempt kept what it had.
    EXPECT_EQ(ranges.back(), c.range);
    EXPECT_EQ(readAll(rig.media / sys::pathFromUtf8("Gửi") / "clip.mov"), origin.data());
  }
}

// Unlike the faults above, these end the item in phase "error" with no further attempt. The cases
// also fix what becomes of the partial file, which decides whether a later retry can resume.
TEST(Receive, FinalFailuresEndTheItemWithTheirText) {
  struct Case {
    const char* why;
    // The answers to the file requests, in order. An empty list lets the origin serve the file
    // normally, so that the failure comes from the hash answers.
    std::vector<Blob> blobs;
    // The answers to the hash question, in order. One with ready false and no error means the
    // origin is not done yet, so the receiver asks again; in the "hash error" case the second
    // answer carries the error that ends the item.
    std::vector<Json> hashes;
    std::string msg;
    // A partial file goes when its bytes can no longer be used: the source changed, or the hash
    // was wrong three times. It stays when the origin merely refuses, lacks the file or cannot
    // give a hash.
    bool partialKept;
  } cases[] = {
      {"source changed", {Blob{Blob::Status, 409, "file gốc đã thay đổi"}}, {},
       "file trên máy gốc đã bị sửa/xoá — gửi lại", false},
      {"source gone", {Blob{Blob::Status, 404, "không mở được file gốc"}}, {},
       "máy gốc Máy gốc không còn file này — gửi lại từ máy gốc", true},
      {"other group", {Blob{Blob::Status, 403, "khác mã nhóm Cuebolt"}}, {}, "máy gốc từ chối (khác mã nhóm?)", true},
      {"hash error",
       {},
       {Json{{"err", ""}, {"hash", ""}, {"ready", false}}, Json{{"err", "file gốc đã thay đổi"}, {"hash", ""}, {"ready", false}}},
       "máy gốc: file gốc đã thay đổi",
       true},
      {"three bad hashes",
       {},
       {Json{{"err", ""}, {"hash", "00"}, {"ready", true}}, Json{{"err", ""}, {"hash", "00"}, {"ready", true}},
        Json{{"err", ""}, {"hash", "00"}, {"ready", true}}},
       "file nhận về bị lỗi 3 lần — kiểm tra cáp mạng / ổ đĩa",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecvRig rig;
    FakeOrigin origin(patterned(60000));
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    auto dest = rig.media / sys::pathFromUtf8("Gửi") / "clip.mov";
    fs::create_directories(dest.parent_path());
    // A partial file of 1000 bytes exists before the first request, so the check at the end can
    // tell a failure that deletes it from one that leaves it, even where the origin never sends a
    // byte.
    writeFileAtomic(transfer::partialPath(dest), origin.data().substr(0, 1000));
    origin.script(c.blobs);
    origin.hashes(c.hashes);
    auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 60000, ""}}, true);
    rig.n->receiver().startItem(job.id, 0);
    ASSERT_TRUE(rig.waitPhase(job.id, 0, "error")) << rig.item(job.id, 0).msg;
    EXPECT_EQ(rig.item(job.id, 0).msg, c.msg);
    EXPECT_EQ(fs::exists(transfer::partialPath(dest)), c.partialKept);
    // In the hash cases all the bytes have arrived, yet nothing may stand under the final name: a
    // file gets it only after its hash was found right.
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Two wrong hashes are still forgiven; the third would end the item, as the case of three bad
// hashes shows. The scripted answers run out after two, and the third file passes against the
// origin's own hash.
TEST(Receive, TwoBadHashesThenAGoodOneSucceed) {
  RecvRig rig;
  FakeOrigin origin(patterned(50000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  // Sixty-four hex digits make a well-formed SHA-256, so the value is compared and found wrong
  // rather than ignored as malformed.
  Json bad{{"err", ""}, {"hash", std::string(64, 'f')}, {"ready", true}};
  origin.hashes({bad, bad});
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 50000, ""}}, true);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  EXPECT_EQ(origin.ranges(), (std::vector<std::string>{"", "", ""}));  // each bad file is fetched anew
  EXPECT_TRUE(rig.logged("clip.mov: mã kiểm tra sai (lần 1) — tải lại"));
  EXPECT_TRUE(rig.logged("clip.mov: mã kiểm tra sai (lần 2) — tải lại"));
}

// A hash the origin sends along with the file is what the file is checked against;
// without one, or with text that is no SHA-256, the origin is asked.
TEST(Receive, AHashSentWithTheFileSparesTheQuestion) {
  const std::string data = patterned(40000);
  const std::string right = transfer::sha256Hex(data);
  // The same digest in capital letters. It is equal as a number but not in the lower-case form
  // nodes write, so the receiver treats it like no hash at all and asks the origin.
  std::string upper = right;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* why;
    std::vector<std::string> sent;  // per blob request
    // How often the origin is asked for the hash. For the wrong hash it is one: the first file
    // fails against the sent value without a question, and only the second, sent without a hash,
    // needs one.
    int hashCalls;
    size_t requests;
  } cases[] = {
      {"the right hash", {right}, 0, 1},
      {"none", {""}, 1, 1},
      {"no SHA-256", {"xyz"}, 1, 1},
      {"upper case is not how nodes write it", {upper}, 1, 1},
      {"a wrong hash fetches anew", {std::string(64, 'f'), ""}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecvRig rig;
    FakeOrigin origin(data);
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    // One planned answer for each expected file request. Only the sent hash is set, so the file
    // itself is served whole each time.
    std::vector<Blob> plan;
    for (const auto& h : c.sent) {
      Blob b;
      b.sentHash = h;
      plan.push_back(b);
    }
    origin.script(plan);
    auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", static_cast<int64_t>(data.size()), ""}}, true);
    rig.n->receiver().startItem(job.id, 0);
    ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
    EXPECT_EQ(origin.hashCalls(), c.hashCalls);
    EXPECT_EQ(origin.ranges().size(), c.requests);
    EXPECT_EQ(readAll(rig.media / sys::pathFromUtf8("Gửi") / "clip.mov"), data);
  }
}

// The fingerprint is enough to suspect that the file on disk is the one being sent, but never
// enough to accept it; the hash decides. The first job finds equal bytes and fetches nothing, the
// second finds a difference and fetches the file once.
TEST(Receive, AFileAlreadyThereIsCheckedAndReplacedOnlyWhenItDiffers) {
  RecvRig rig;
  // Large enough that a byte can differ outside the fingerprint's samples: another
  // file of the same size and fingerprint, told apart only by its hash.
  FakeOrigin origin(patterned(2000000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  auto dest = rig.media / sys::pathFromUtf8("Gửi") / "clip.mov";
  fs::create_directories(dest.parent_path());
  writeFileAtomic(dest, origin.data());
  const std::string fp = transfer::fingerprint(dest).fp;

  // The same bytes: nothing is fetched.
  auto same = rig.job(kOrigin, origin.port(), {{"clip.mov", 2000000, "", fp}}, true);
  rig.n->receiver().startItem(same.id, 0);
  ASSERT_TRUE(rig.waitPhase(same.id, 0, "saved")) << rig.item(same.id, 0).msg;
  // No request for the file's bytes was made: the copy on disk was accepted after the check, and
  // the item still ends as saved with its path.
  EXPECT_TRUE(origin.ranges().empty());
  EXPECT_EQ(rig.item(same.id, 0).newPath, sys::utf8FromPath(dest));

  std::string other = origin.data();
  // Flips the lowest bit of one byte. The size stays at 2000000.
  other[150000] ^= 1;
  writeFileAtomic(dest, other);
  // Guards the premise of the second half. If the fingerprint ever sampled byte 150000, the files
  // would differ by fingerprint already and the test would no longer show that the hash is
  // compared.
  ASSERT_EQ(transfer::fingerprint(dest).fp, fp);
  auto diff = rig.job(kOrigin, origin.port(), {{"clip.mov", 2000000, "", fp}}, true);
  rig.n->receiver().startItem(diff.id, 0);
  ASSERT_TRUE(rig.waitPhase(diff.id, 0, "saved")) << rig.item(diff.id, 0).msg;
  EXPECT_EQ(origin.ranges().size(), 1u);
  EXPECT_EQ(readAll(dest), origin.data());  // put in the old one's place once verified
  // The name used beside the old file while it is being replaced must not be left behind after the
  // exchange.
  EXPECT_FALSE(fs::exists(fs::path(dest) += ".new"));
  EXPECT_EQ(rig.item(diff.id, 0).newPath, sys::utf8FromPath(dest));
}

// A landing name is free when the receive begins. A file someone puts there before
// it ends stays, and the received file takes the next free name; a received file
// whose own name ends in ".new" never replaces the file named without it.
TEST(Receive, AFileSomeoneMadeAtOrBesideTheNameStays) {
  // sent is the name the job gives, theirs the file made by someone else during the transfer,
  // lands the name the received file must end up with.
  struct Case {
    const char* sent;
    const char* theirs;
    const char* lands;
  };
  const Case cases[] = {
      {"clip.mov", "clip.mov", "clip (2).mov"},
      {"notes.mov.new", "notes.mov", "notes.mov.new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    RecvRig rig;
    FakeOrigin origin(patterned(5000));
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    // Holds the origin's answer, which opens a window between the choice of the name and the
    // landing. The user's file is written inside that window.
    Chan<int> gate(1);
    origin.script({Blob{Blob::Serve, 0, "", 0, &gate}});
    auto job = rig.job(kOrigin, origin.port(), {{c.sent, 5000, ""}}, true);
    const fs::path dir = rig.media / sys::pathFromUtf8("Gửi");
    rig.n->receiver().startItem(job.id, 0);
    ASSERT_TRUE(eventually([&] { return !origin.ranges().empty(); }));  // its name is chosen
    writeFileAtomic(dir / c.theirs, "the user's");
    ASSERT_TRUE(gate.tryPush(1));
    ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
    EXPECT_TRUE(readAll(dir / c.theirs) == "the user's");
    EXPECT_TRUE(readAll(dir / c.lands) == origin.data());
    // The item must report the name the file really got, "clip (2).mov" in the first case, and not
    // the one chosen at the start.
    EXPECT_EQ(rig.item(job.id, 0).newPath, sys::utf8FromPath(dir / c.lands));
    // The partial file is named after the name chosen at the start, even when the file lands under
    // another one, so this is where a leftover would be.
    EXPECT_FALSE(fs::exists(transfer::partialPath(dir / c.sent)));
  }
}

// No peer is registered under this id and the job's own list of origin addresses is emptied, so
// there is nowhere to connect to. The item first shows that it waits, then ends once the giveUp
// time has passed.
TEST(Receive, AnOriginNobodyCanReachIsWaitedForThenGivenUp) {
  RecvRig rig;
  auto job = rig.job("ffffffffffffffff", 1, {{"clip.mov", 10, ""}}, true);
  rig.n->store().with(job.id, [](node::JobRec& r) { r.job.origin.addrs.clear(); });
  rig.n->receiver().receiveTimes().giveUp = 5s;  // long enough for a loaded machine to see the waiting message
  rig.n->receiver().startItem(job.id, 0);
  EXPECT_TRUE(rig.waitMsg(job.id, 0,
                          "mất kết nối, thử lại (máy gốc Máy gốc đang offline) — sẽ nhận tiếp phần còn lại"));
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "error"));
  // The 30 minutes belong to the wording: the limit was set to 5 s above and the text stays the
  // same.
  EXPECT_EQ(rig.item(job.id, 0).msg, "không nhận được sau 30 phút: máy gốc Máy gốc đang offline");
}

// The space check comes before the first request, so the origin's content does not matter; it
// holds a single byte while the job claims far more.
TEST(Receive, TooLittleFreeSpaceFailsBeforeAnyRequest) {
  RecvRig rig;
  FakeOrigin origin("x");
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  fs::create_directories(rig.media);
  // The free space is not known at once. Starting before a figure is there would leave the
  // receiver nothing to compare the size with.
  ASSERT_TRUE(eventually([&] { return rig.n->freeSpace(rig.media.string()) > 0; }));
  // 2^50 bytes divided by 2^30 gives 1048576, the "1048576.00 GB" in the message. Only the
  // beginning of the message is compared, because the free space that follows differs between
  // machines.
  const int64_t huge = int64_t{1} << 50;
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", huge, ""}}, true);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "error"));
  const std::string want = "ổ " + rig.media.string() + " không đủ chỗ (cần 1048576.00 GB, còn ";
  EXPECT_EQ(rig.item(job.id, 0).msg.substr(0, want.size()), want);
  EXPECT_TRUE(origin.ranges().empty());
}

// A receive that sleeps between attempts must notice that its job is gone and end, rather than
// retry for a record that no longer exists.
TEST(Receive, ADeletedJobEndsAWaitingReceive) {
  RecvRig rig;
  FakeOrigin origin(patterned(1000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  rig.n->receiver().receiveTimes().backoff = 2s;  // the item waits in its back-off while the job goes
  origin.script({Blob{Blob::Status, 503, "bận"}});
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 1000, ""}}, true);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitMsg(job.id, 0, "máy gửi đang bận gửi cho máy khác — chờ lượt, phần đã nhận giữ nguyên"));
  rig.n->store().remove(job.id);
  EXPECT_TRUE(eventually([&] { return rig.n->receiver().runningCount() == 0; }));
}

// The origin sends 30000 of 120000 bytes and then falls silent, so the cancel arrives in the
// middle of a transfer with a known number of bytes on disk. The retry must continue from exactly
// there.
TEST(Receive, CancelStopsTheTransferAndRetryResumesIt) {
  RecvRig rig;
  FakeOrigin origin(patterned(120000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  Chan<int> never(1);
  Blob stall{Blob::Stall, 0, "", 30000};
  origin.script({stall});
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 120000, ""}}, true);
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(eventually([&] { return rig.item(job.id, 0).done == 30000; }));
  rig.n->jobs().command(job.id, 0, "cancel", "");
  EXPECT_EQ(rig.item(job.id, 0).phase, "cancelled");
  EXPECT_EQ(rig.item(job.id, 0).msg, "đã huỷ");
  // Checked without waiting: when the cancel command returns, the task is already gone. A retry
  // right after it therefore cannot meet the old task writing the same partial file.
  EXPECT_FALSE(rig.n->receiver().isRunning(node::ItemKey{job.id, rig.self, 0}));
  rig.n->jobs().command(job.id, -1, "retry", "");
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  EXPECT_EQ(origin.ranges().back(), "bytes=30000-");
  EXPECT_EQ(readAll(rig.media / sys::pathFromUtf8("Gửi") / "clip.mov"), origin.data());
}

// Runs a replace job with and without Resolume in use. Both receive and verify the file, which
// lands directly in the media folder; without Resolume the item is done then, with it the item
// waits in phase "noresolume".
TEST(Receive, AReplaceJobFileIsReceivedAndWaitsForResolumeOrEndsWithoutIt) {
  for (bool useResolume : {false, true}) {
    SCOPED_TRACE(useResolume);
    RecvRig rig([&](node::Config& c) {
      c.useResolume = useResolume;
      c.resolumePort = freePort();  // nothing answers there
    });
    FakeOrigin origin(patterned(5000));
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    auto job = rig.job(kOrigin, origin.port(), {{"30.1 intro.mov", 5000, ""}}, false, "05.03.2026 09h07p");
    rig.n->receiver().startItem(job.id, 0);
    auto landed = rig.media / "30.1 intro 05.03.2026 09h07p.mov";
    if (useResolume) {
      ASSERT_TRUE(rig.waitMsg(job.id, 0, "file đã sẵn sàng — chờ Resolume bật Webserver"));
      EXPECT_EQ(rig.item(job.id, 0).phase, "noresolume");
      // It waits without a task of its own; Resolume coming online starts it again.
      EXPECT_TRUE(eventually([&] { return !rig.n->receiver().isRunning(node::ItemKey{job.id, rig.self, 0}); }));
      // Read before Resolume appears, so that a later, higher seq proves the item was taken up
      // again.
      const uint64_t seq = rig.item(job.id, 0).seq;
      fakes::FakeResolume resolume(show());
      const int resPort = resolume.start();
      // The new port is stored first and then handed over by reconfigure, which gets a copy of the
      // settings as they are after the update.
      rig.n->cfg().update([&](node::Config& c) { c.resolumePort = resPort; });
      rig.n->res().reconfigure(rig.n->cfg().get());
      EXPECT_TRUE(rig.waitPhase(job.id, 0, "matching", 30s)) << rig.item(job.id, 0).msg;
      EXPECT_GT(rig.item(job.id, 0).seq, seq);
      EXPECT_TRUE(eventually([&] { return !rig.n->receiver().isRunning(node::ItemKey{job.id, rig.self, 0}); }));
    } else {
      ASSERT_TRUE(rig.waitPhase(job.id, 0, "done")) << rig.item(job.id, 0).msg;
      EXPECT_EQ(rig.item(job.id, 0).msg, "đã nhận file (máy này không dùng Resolume)");
      EXPECT_EQ(rig.item(job.id, 0).done, 5000);
    }
    EXPECT_EQ(readAll(landed), origin.data());
    EXPECT_TRUE(rig.n->state().work(job.id, 0).verified);
  }
}

// A received file waiting for Resolume goes on when Resolume comes online, whatever
// words its state shows by then, and also when the waiting state was read back from
// disk by a new start of the node.
TEST(Receive, AFileWaitingForResolumeGoesOnWhenItComesOnline) {
  const std::string waits = "file đã sẵn sàng — chờ Resolume bật Webserver";
  struct Case {
    const char* name;
    // What happens between the wait and Resolume's arrival. It takes the rig itself because one
    // case replaces the node inside it.
    std::function<void(RecvRig&, const std::string& job)> meanwhile;
  } cases[] = {
      {"its message reworded",
       [](RecvRig& rig, const std::string& job) {
         // Changes only the message and leaves the phase at "noresolume", so an item recognised by
         // its text instead of its phase would be left waiting.
         rig.n->store().with(job, [&](node::JobRec& r) { r.states[rig.self][0].msg = "đang chờ Resolume"; });
       }},
      {"the node started again on its stored jobs",
       [&](RecvRig& rig, const std::string& job) {
         // The old node is stopped and destroyed before another is created on the same home
         // folder, so that two nodes never work on the same stored jobs at once.
         rig.n->stop();
         rig.n.reset();
         rig.n = test::createNode(rig.home.path().string(), false, freePort(), false);
         rig.n->start();
         auto waitsAgain = [&] {
           // The started node has to settle into the wait again, with no task running. Otherwise
           // the seq read afterwards could be overtaken by its start-up rather than by Resolume.
           return rig.item(job, 0).msg == waits && !rig.n->receiver().isRunning(node::ItemKey{job, rig.self, 0});
         };
         ASSERT_TRUE(eventually(waitsAgain, 30s)) << rig.item(job, 0).msg;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvRig rig([&](node::Config& cfg) {
      cfg.useResolume = true;
      cfg.resolumePort = freePort();  // nothing answers there
    });
    FakeOrigin origin(patterned(5000));
    rig.knowPeer(kOrigin, "Máy gốc", origin.port());
    auto job = rig.job(kOrigin, origin.port(), {{"30.1 intro.mov", 5000, ""}}, false);
    rig.n->receiver().startItem(job.id, 0);
    const node::ItemKey key{job.id, rig.self, 0};
    ASSERT_TRUE(rig.waitMsg(job.id, 0, waits));
    ASSERT_TRUE(eventually([&] { return !rig.n->receiver().isRunning(key); }));
    // A failed ASSERT inside the callback only leaves the callback. This wrapper carries the
    // failure out and ends the test as well.
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(rig, job.id));
    const uint64_t seq = rig.item(job.id, 0).seq;

    fakes::FakeResolume resolume(show());
    const int resPort = resolume.start();
    rig.n->cfg().update([&](node::Config& cfg) { cfg.resolumePort = resPort; });
    rig.n->res().reconfigure(rig.n->cfg().get());
    // Which phase comes next is left open. It is enough that the state was written again, is no
    // longer "noresolume" and has no task still running.
    auto wentOn = [&] {
      auto it = rig.item(job.id, 0);
      return it.seq > seq && it.phase != "noresolume" && !rig.n->receiver().isRunning(key);
    };
    EXPECT_TRUE(eventually(wentOn, 30s)) << rig.item(job.id, 0).phase << ": " << rig.item(job.id, 0).msg;
  }
}

// A receive along a route: it waits, with the route's reason, while the route is not
// usable from here; a route change ends a wait or a download at once, and the file
// goes on from the bytes it holds.
TEST(ReceiveRouted, WaitsForAUsableRouteAndFollowsARouteChangeAtOnce) {
  // The route goes through three stages: an unusable one, on which nothing is requested; a usable
  // one, on which the download stalls at 20000 of 90000 bytes; and another usable one, which cuts
  // the stall and resumes.
  RecvRig rig;
  rig.n->receiver().receiveTimes().routeWait = 60s;  // only a route change can end these waits in time
  rig.n->receiver().receiveTimes().routedIdle = 60s;
  FakeOrigin origin(patterned(90000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  const std::string label = netx::kindLabel("ethernet");
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 90000, ""}}, true);
  // Routed over an address this machine does not have.
  rig.n->receiver().setRoute(job.id, "", node::Route{"ethernet", "127.0.0.1", "192.0.2.77", ""});
  // Set before the start, but used only once the route is usable, since no request goes out while
  // the item waits for its route.
  origin.script({Blob{Blob::Stall, 0, "", 20000}});
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitMsg(job.id, 0, "Chờ đường " + label + " — máy này không còn nối " + label + " (192.0.2.77)"));
  auto waiting = rig.item(job.id, 0);
  // The wait flag and the link tell a wait for a route apart from a running download, because the
  // phase is "downloading" in both.
  EXPECT_TRUE(waiting.wait);
  EXPECT_EQ(waiting.link, "ethernet");
  EXPECT_EQ(waiting.phase, "downloading");
  EXPECT_TRUE(origin.ranges().empty());

  // A usable route: the wait ends, the download starts and stalls after 20000 bytes.
  // Anything under the 60 s waits above shows the change ended the wait; a loaded
  // machine gets more than the usual 10 s for it.
  node::Route manual{"manual", "127.0.0.1", "", ""};
  rig.n->receiver().setRoute(job.id, "", manual);
  ASSERT_TRUE(eventually([&] { return rig.item(job.id, 0).done == 20000; }, 40s)) << rig.item(job.id, 0).msg;
  auto moving = rig.item(job.id, 0);
  EXPECT_EQ(moving.msg, "đang nhận qua " + netx::kindLabel("manual") + " 127.0.0.1");
  EXPECT_FALSE(moving.wait);
  EXPECT_EQ(moving.link, "manual");

  // Another route (a share that is not this machine's is no change): the stalled
  // download is cut and the next one resumes.
  rig.n->receiver().setRoute(job.id, "", node::Route{"ethernet", "127.0.0.1", "", ""});
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  // Exactly two requests: none from the first wait, one from the beginning, and one from byte
  // 20000 after the second change.
  EXPECT_EQ(origin.ranges(), (std::vector<std::string>{"", "bytes=20000-"}));
  EXPECT_EQ(readAll(rig.media / sys::pathFromUtf8("Gửi") / "clip.mov"), origin.data());
}

// Files along a route received on this machine's loopback address: no thread watches
// the address (it cannot go while the machine runs), however many files come.
TEST(ReceiveRouted, FilesAlongALoopbackRouteStartNoThreadToWatchItsAddress) {
  RecvRig rig;
  FakeOrigin origin(patterned(3000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  std::vector<RecvRig::File> files;
  for (int i = 0; i < 6; ++i) files.push_back({"f" + std::to_string(i) + ".mov", 3000, ""});
  auto job = rig.job(kOrigin, origin.port(), files, true);
  rig.n->receiver().setRoute(job.id, "", node::Route{"ethernet", "127.0.0.1", "127.0.0.1", ""});
  for (int64_t i = 0; i < 6; ++i) rig.n->receiver().startItem(job.id, i);
  for (int64_t i = 0; i < 6; ++i) ASSERT_TRUE(rig.waitPhase(job.id, i, "saved")) << rig.item(job.id, i).msg;
  // Shows that the files really went along the route. Without this, a count of no watching threads
  // could also come from receiving without a route.
  EXPECT_EQ(rig.item(job.id, 5).link, "ethernet");
  EXPECT_EQ(origin.ranges().size(), 6u);
  EXPECT_EQ(rig.n->receiver().addrWatchThreads(), 0);
}

// A routed transfer cut at 25000 of 60000 bytes shows a wait for its route together with the
// cause, instead of the plain retry message. The retry is held by the gate until that state has
// been checked.
TEST(ReceiveRouted, AFailedRoutedAttemptWaitsForItsRouteAndKeepsTheBytes) {
  RecvRig rig;
  FakeOrigin origin(patterned(60000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  Chan<int> go(1);
  Blob held;
  held.gate = &go;
  origin.script({Blob{Blob::Cut, 0, "", 25000}, held});
  auto job = rig.job(kOrigin, origin.port(), {{"clip.mov", 60000, ""}}, true);
  rig.n->receiver().setRoute(job.id, "", node::Route{"manual", "127.0.0.1", "", ""});
  rig.n->receiver().startItem(job.id, 0);
  ASSERT_TRUE(rig.waitMsg(job.id, 0, "Chờ đường " + netx::kindLabel("manual") +
                                         " — thiếu dữ liệu: 25000/60000 byte — sẽ nhận tiếp phần còn lại"))
      << rig.item(job.id, 0).msg;
  EXPECT_TRUE(rig.item(job.id, 0).wait);
  go.tryPush(1);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved")) << rig.item(job.id, 0).msg;
  EXPECT_EQ(origin.ranges().back(), "bytes=25000-");
}

TEST(Sync, EveryOwnStateReachesTheOriginAndARefusedPushIsSentAgain) {
  RecvRig rig;
  FakeOrigin origin(patterned(20000));
  rig.knowPeer(kOrigin, "Máy gốc", origin.port());
  // The first two pushes are turned down, so a sender that tries only once would lose states.
  origin.refuseEvents(2);
  auto job = rig.job(kOrigin, origin.port(), {{"a.mov", 20000, ""}, {"b.mov", 20000, ""}}, true);
  rig.n->receiver().startItem(job.id, 0);
  rig.n->receiver().startItem(job.id, 1);
  ASSERT_TRUE(rig.waitPhase(job.id, 0, "saved"));
  ASSERT_TRUE(rig.waitPhase(job.id, 1, "saved"));
  // The newest state of each item arrives, sent in the receiver's name.
  for (int idx : {0, 1}) {
    // Only the newest state of an item has to arrive, so the search goes by its seq; earlier
    // states may have been overtaken by it.
    const auto want = rig.item(job.id, idx);
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : origin.events())
        if (e.msg["job"] == job.id && e.msg["idx"] == idx && e.msg["item"]["seq"] == want.seq) return true;
      return false;
    })) << idx;
  }
  // The sender of the push and the node named inside the message must both be the receiver, as it
  // reports its own states only.
  for (const auto& e : origin.events()) {
    EXPECT_EQ(e.from, rig.self);
    EXPECT_EQ(e.msg["node"], rig.self);
  }
}

// In the first case the outer text says nothing about space, so only the system code in the cause
// can decide. The second has no code and mixed capitals, so the wording is matched without regard
// to case. An unrelated error and a null pointer are both no.
TEST(DiskFull, TheSystemCodeOrItsWordingAnywhereInTheCauses) {
  auto sys = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()));
  EXPECT_TRUE(node::isDiskFull(std::make_exception_ptr(Error("write x: failed").withCause(sys))));
  EXPECT_TRUE(node::isDiskFull(std::make_exception_ptr(Error("There is Not Enough Space on the disk"))));
  EXPECT_FALSE(node::isDiskFull(std::make_exception_ptr(Error("mạng im lặng quá 30s"))));
  EXPECT_FALSE(node::isDiskFull(nullptr));
}

}  // namespace
}  // namespace cuebolt::test
