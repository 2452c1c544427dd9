#include <gtest/gtest.h>

#include "netx/announce.h"

namespace cuebolt::netx {
namespace {

TEST(Announce, EncodesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  Announce a;
  a.app = "cuebolt";
  a.t = "";
  a.id = "0123456789abcdef";
  a.name = "Máy <1> & \"2\"";
  a.g = "crew";
  a.port = 8080;
  a.os = "Linux";
  a.ver = "1.7.0";
  a.boot = 1700000000123;
  EXPECT_EQ(encodeAnnounce(a),
            R"({"app":"cuebolt","t":"","id":"0123456789abcdef","name":"Máy \u003c1\u003e \u0026 \"2\"","g":"crew",)"
            R"("port":8080,"os":"Linux","ver":"1.7.0","boot":1700000000123,"recv":false})");

  a.t = "a";
  a.recv = true;
  a.res = "ok";
  a.lock = a.keep = a.al = true;
  a.via = "direct";
  a.viaIp = "169.254.3.4";
  std::string full = encodeAnnounce(a);
  EXPECT_NE(full.find(R"("boot":1700000000123,"recv":true,"res":"ok","lock":true,"keep":true,"al":true,)"
                      R"("via":"direct","viaIP":"169.254.3.4"})"),
            std::string::npos)
      << full;
  EXPECT_EQ(decodeAnnounce(full), a);
}

TEST(Announce, DecodingIsLenientButRejectsWrongTypes) {
  struct Case {
    const char* data;
    bool ok;
    const char* why;
  } cases[] = {
      {R"({"app":"cuebolt","id":"x","port":1,"zzz":[1,2]})", true, "unknown keys are ignored"},
      {R"({"app":"cuebolt","id":"x","name":null})", true, "null leaves the default"},
      {R"({})", true, "every key may be missing"},
      {R"({"port":"8080"})", false, "a text where a number belongs"},
      {R"({"recv":1})", false, "a number where a boolean belongs"},
      {R"({"id":5})", false, "a number where a text belongs"},
      {R"({"port":80.5})", false, "a fraction for a whole number"},
      {R"([1,2])", false, "not an object"},
      {R"("cuebolt")", false, "not an object"},
      {"{\"app\":", false, "not JSON"},
      {"", false, "empty datagram"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAnnounce(c.data).has_value(), c.ok) << c.why << ": " << c.data;

  auto a = decodeAnnounce(R"({"app":"cuebolt","t":"q","id":"x","g":"crew","port":40405,"boot":5,"lock":true})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->t, "q");
  EXPECT_EQ(a->g, "crew");
  EXPECT_EQ(a->port, 40405);
  EXPECT_EQ(a->boot, 5);
  EXPECT_TRUE(a->lock);
  EXPECT_FALSE(a->keep);
  EXPECT_EQ(a->name, "");
}

}  // namespace
}  // namespace cuebolt::netx
