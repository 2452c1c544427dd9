/*
 * Tests a streaming SHA-256, the hashing of whole files and a fingerprint taken from samples of a
 * file. The digest is first held to fixed values, then saved and restored in mid-stream, and after
 * that sha256Hex serves as the yardstick for the file tests. Rate limiting and progress run on a
 * fake clock, a local time point the tests read through lambdas, so waits are recorded rather than
 * slept and the expected times are exact. The fingerprint tests rebuild the expected value from
 * listed offsets and lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "testdir.h"
#include "transfer/hash.h"
#include "transfer/sha256.h"
#include "background.h"

namespace cuebolt::transfer {
namespace {

using test::kBg;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the padded block, a second one follows.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 h;  // fed in uneven pieces
  const std::string as(1000, 'a');
  for (size_t fed = 0; fed < 1000000;) {
    // Pieces run from 1 to 997 bytes, so they stay within the 1000-byte string and start at
    // shifting places in a block: 1, 2, 4, 8 and so on up to 512, then 27 at offset 1023. The cap
    // makes the total exactly 1,000,000.
    size_t n = std::min<size_t>(1 + fed % 997, 1000000 - fed);
    h.update(as.data(), n);
    fed += n;
  }
  EXPECT_EQ(h.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The saved form does not change between versions or systems: this one was saved
// after 100 bytes "x" (one whole block, 36 bytes of the next).
TEST(Sha256, SavedFormIsStable) {
  const std::string kSaved =
      "63627331"                                                          // "cbs1"
      "8b32cd46d0772d44e4158e19ed1472e235a42a1836eccee0e292295b85adffde"  // the chaining words
      "787878787878787878787878787878787878787878787878787878787878787878787878"
      "00000000000000000000000000000000000000000000000000000000"          // the block buffer
      "0000000000000064";                                                 // 100 bytes
  const std::string hundred(100, 'x'), more(50, 'y');
  Sha256 h;
  h.update(hundred.data(), hundred.size());
  const std::string saved = h.saveState();
  EXPECT_EQ(hexEncode(saved.data(), saved.size()), kSaved);
  // Restoring from the constant, not from what h just saved, shows that a state stored earlier can
  // still be continued.
  Sha256 back;
  std::string bytes;
  for (size_t i = 0; i + 1 < kSaved.size(); i += 2) bytes += static_cast<char>(std::stoi(kSaved.substr(i, 2), nullptr, 16));
  ASSERT_TRUE(back.restoreState(bytes));
  back.update(more.data(), more.size());
  EXPECT_EQ(back.hex(), sha256Hex(hundred + more));
}

TEST(Sha256, SavedStateContinuesAtEveryBlockBoundaryCase) {
  auto data = patterned(3000);
  auto want = sha256Hex(data);
  // 63, 64 and 65 cut just before, on and just after a block edge; 0 and 3000 leave one side with
  // no data at all.
  for (size_t cut : {0u, 1u, 55u, 63u, 64u, 65u, 128u, 1000u, 2999u, 3000u}) {
    Sha256 a;
    a.update(data.data(), cut);
    auto saved = a.saveState();
    Sha256 b;
    // Leaves other bytes in the buffer and the count, which the restore must replace entirely.
    b.update("junk", 4);
    ASSERT_TRUE(b.restoreState(saved)) << cut;
    EXPECT_EQ(b.length(), cut);
    b.update(data.data() + cut, data.size() - cut);
    EXPECT_EQ(b.hex(), want) << cut;
  }
}

TEST(Sha256, RestoreRefusesWhatItDidNotSave) {
  Sha256 h;
  h.update("abc", 3);
  auto saved = h.saveState();
  auto before = h.hex();
  std::string wrongMagic = saved;
  wrongMagic[0] = 'x';
  // Empty, one byte short, a wrong first byte, and one byte too long. A refusal must leave the
  // running hash as it was, which also needs hex() to be repeatable.
  for (const std::string& bad : {std::string(), saved.substr(1), wrongMagic, saved + "x"}) {
    EXPECT_FALSE(h.restoreState(bad));
    EXPECT_EQ(h.hex(), before);
  }
}

TEST(HashFile, HashesTheWholeFileThroughTheLimiter) {
  TestDir dir;
  auto data = patterned(3 * 1048576 + 17);
  writeBytes(dir / "f", data);
  EXPECT_EQ(hashFile(kBg, dir / "f", nullptr), sha256Hex(data));

  // The clock stands still, so no debt is paid off and each wait covers everything charged so far.
  // At 1 MiB per second the waits are 1 s, 2 s, 3 s, and then 17 / 1048576 s more, which is 16212
  // ns.
  Clock::time_point t{};
  std::vector<Duration> sleeps;
  Limiter l(1, {[&] { return t; }, [&](const Context&, Duration d) {
                  sleeps.push_back(d);
                  return true;
                }});
  EXPECT_EQ(hashFile(kBg, dir / "f", &l), sha256Hex(data));
  ASSERT_EQ(sleeps.size(), 4u);  // one charge per 1 MiB read
  EXPECT_EQ(sleeps.back(), std::chrono::nanoseconds(3000016212));  // every byte was charged
}

TEST(HashFile, FailsWithoutAPartialHash) {
  TestDir dir;
  EXPECT_THROW(hashFile(kBg, dir / "missing", nullptr), Error);
  writeBytes(dir / "f", "abc");
  auto cancelled = kBg.child();
  cancelled.cancel();
  try {
    hashFile(cancelled, dir / "f", nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
}

// Yields `reads` pieces of 1 MiB, each taking 100 ms of the fake clock.
struct SlowSource final : Reader {
  Clock::time_point* t;
  int reads;
  size_t read(char* p, size_t n) override {
    if (reads-- <= 0) return 0;
    *t += std::chrono::milliseconds(100);
    // The buffer is left unfilled because only the byte counts matter here; the digest is not
    // checked.
    return std::min<size_t>(n, 1048576);
  }
};

TEST(HashFile, ReportsProgressOnlyAfterMoreThan300ms) {
  for (auto [reads, want] : std::vector<std::pair<int, std::vector<int64_t>>>{
           {3, {}},                      // a run of 300 ms reports nothing
           {10, {4 << 20, 8 << 20}},     // then every time more than 300 ms have passed
       }) {
    Clock::time_point t{};
    SlowSource src;
    src.t = &t;
    src.reads = reads;
    std::vector<int64_t> got;
    Sha256 h;
    copyHash(kBg, h, src, nullptr, [&](int64_t n) { got.push_back(n); }, [&] { return t; });
    // With ten reads the clock shows 400 ms after 4 MiB, the first time past 300, and 800 ms after
    // 8 MiB. The end comes at 1000 ms, only 200 ms later, so the last 2 MiB go unreported.
    EXPECT_EQ(got, want) << reads;
  }
}

// The fingerprint the definition gives for the listed samples.
std::string expectedFp(const std::string& data, const std::vector<std::pair<size_t, size_t>>& samples) {
  Sha256 h;
  auto head = std::to_string(data.size()) + "|";
  h.update(head.data(), head.size());
  // Overlapping samples are hashed in full each time, in the order listed.
  for (auto [off, len] : samples) h.update(data.data() + off, len);
  return h.hex().substr(0, 32);
}

TEST(Fingerprint, MatchesTheDefinitionsWorkedExamples) {
  TestDir dir;
  writeBytes(dir / "abc", "abc");
  auto r = fingerprint(dir / "abc");
  EXPECT_EQ(r.fp, "31f15b5dfec8a62680dca65203ad36d0");
  EXPECT_EQ(r.size, 3);

  writeBytes(dir / "empty", "");
  EXPECT_EQ(fingerprint(dir / "empty").fp, sha256Hex("0|").substr(0, 32));

  struct Case {
    size_t size;
    std::vector<std::pair<size_t, size_t>> samples;
  } cases[] = {
      {65536, {{0, 65536}}},
      {65537,
       {{0, 65536}, {7281, 58256}, {14563, 50974}, {21845, 43692}, {29127, 36410}, {36409, 29128},
        {43691, 21846}, {50973, 14564}, {58255, 7282}, {1, 65536}}},
      {100000,
       {{0, 65536}, {11111, 65536}, {22222, 65536}, {33333, 65536}, {44444, 55556}, {55555, 44445},
        {66666, 33334}, {77777, 22223}, {88888, 11112}, {34464, 65536}}},
  };
  // Above 65536 bytes, sample i of 0 to 8 starts at i * size / 9 rounded down and is cut short at
  // the end of the file; a tenth covers the last 65536 bytes. For 65537, sample 2 starts at 131074
  // / 9 = 14563 and has 50974 bytes left.
  for (const auto& c : cases) {
    auto data = patterned(c.size, static_cast<uint32_t>(c.size));
    writeBytes(dir / "f", data);
    auto got = fingerprint(dir / "f");
    EXPECT_EQ(got.fp, expectedFp(data, c.samples)) << c.size;
    EXPECT_EQ(got.size, static_cast<int64_t>(c.size));
  }
  EXPECT_THROW(fingerprint(dir / "missing"), Error);
}

TEST(Fingerprint, SameSizeDifferingOutsideTheSamplesNeedsTheHash) {
  TestDir dir;
  auto a = patterned(1 << 20);
  auto b = a;
  b[70000] ^= 1;  // between the samples at 0 and 116,508
  writeBytes(dir / "a", a);
  writeBytes(dir / "b", b);
  // The sizes must be equal here, since the size is hashed ahead of the samples and would by
  // itself set the fingerprints apart.
  EXPECT_EQ(fingerprint(dir / "a").fp, fingerprint(dir / "b").fp);
  EXPECT_NE(hashFile(kBg, dir / "a", nullptr), hashFile(kBg, dir / "b", nullptr));
}

}  // namespace
}  // namespace cuebolt::transfer
