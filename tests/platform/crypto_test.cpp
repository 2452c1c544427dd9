// Known answers from the standards, so both platforms' libraries are held to the
// same bytes (a session signed on one machine is read on another).
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace cuebolt {
namespace {

std::string hex(const std::string& s) { return hexEncode(s.data(), s.size()); }

TEST(Crypto, HashesAndKeysMatchTheStandardsVectors) {
  // FIPS 180-2.
  EXPECT_EQ(hex(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(hex(crypto::hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (RFC 4231, test case 6).
  EXPECT_EQ(hex(crypto::hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a key of zero bytes.
  EXPECT_EQ(hex(crypto::hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // PBKDF2-HMAC-SHA256 (RFC 7914 section 11).
  EXPECT_EQ(hex(crypto::pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, RandomBytesDifferAndComparisonsTellEqualFromUnequal) {
  auto a = crypto::randomBytes(32), b = crypto::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypto::randomBytes(0).empty());
  EXPECT_TRUE(crypto::sameBytes("abc", "abc"));
  EXPECT_FALSE(crypto::sameBytes("abc", "abd"));
  EXPECT_FALSE(crypto::sameBytes("abc", "abcd"));
  EXPECT_TRUE(crypto::sameBytes("", ""));
}

}  // namespace
}  // namespace cuebolt
