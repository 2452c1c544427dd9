#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "transfer/sha256_blocks.h"

namespace cuebolt::transfer {
namespace {

// The digests the other tests check go through whichever way this processor has; this
// one holds the two ways to each other, over runs of blocks of every length that
// matters to the instructions' schedule (one block, several, a long run), from
// chaining words that are not the initial ones.
TEST(Sha256Blocks, TheProcessorsInstructionsAgreeWithPlainCode) {
  if (!sha256blocks::hasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
  std::mt19937 random(7);
  std::vector<unsigned char> data(64 * 300);
  for (auto& b : data) b = static_cast<unsigned char>(random());
  for (size_t blocks : {1u, 2u, 3u, 17u, 300u}) {
    uint32_t plain[8], fast[8];
    for (auto& w : plain) w = random();
    std::memcpy(fast, plain, sizeof plain);
    sha256blocks::compressPlain(plain, data.data(), blocks);
    sha256blocks::compressShaNi(fast, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(plain, fast, sizeof plain)) << blocks << " blocks";
  }
}

}  // namespace
}  // namespace cuebolt::transfer
