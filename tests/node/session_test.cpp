#include "node/api/session.h"

#include <gtest/gtest.h>

#include "node/common/config.h"

namespace cuebolt::node {
namespace {

Config withPasswords() {
  Config c;
  c.sessionKey = std::string(64, 'a');
  c.adminPass = "pbkdf2$admin-record";
  c.guestPass = "pbkdf2$guest-record";
  return c;
}

TEST(Session, TokenIsValidUntilItsExpirySecondAndBoundToThePasswordRecord) {
  Config c = withPasswords();
  const int64_t now = 1'800'000'000;
  std::string op = signSession(c, "op", 60s, now);
  EXPECT_EQ(op.substr(op.find('.') + 1).size(), 43u);
  EXPECT_EQ(sessionRole(c, op, now), "op");
  EXPECT_EQ(sessionRole(c, op, now + 60), "op");  // the expiry second itself is still valid
  EXPECT_EQ(sessionRole(c, op, now + 61), "");

  // Setting the password again makes a new record: every earlier token stops.
  Config again = c;
  again.adminPass = "pbkdf2$admin-record-new-salt";
  EXPECT_EQ(sessionRole(again, op, now), "");
  // Another session key cuts off every token too.
  Config rekeyed = c;
  rekeyed.sessionKey = std::string(64, 'b');
  EXPECT_EQ(sessionRole(rekeyed, op, now), "");
}

TEST(Session, GuestTokensFollowTheGuestSwitch) {
  Config c = withPasswords();
  const int64_t now = 1'800'000'000;
  std::string guest = signSession(c, "guest", kSessionLife, now);
  EXPECT_EQ(sessionRole(c, guest, now), "guest");
  c.guestOff = true;
  EXPECT_EQ(sessionRole(c, guest, now), "");
  c.guestOff = false;  // back on without a new password: the old token fits again
  EXPECT_EQ(sessionRole(c, guest, now), "guest");
  c.guestPass.clear();
  EXPECT_EQ(sessionRole(c, guest, now), "");
}

TEST(Session, MalformedOrForgedTokensGiveNoRole) {
  Config c = withPasswords();
  const int64_t now = 1'800'000'000;
  std::string op = signSession(c, "op", 60s, now);
  std::string payload = op.substr(0, op.find('.'));
  std::string forgedRole = base64url(R"({"r":"op","e":9999999999,"t":"000000000000"})");
  struct Case {
    std::string token, why;
  } cases[] = {
      {"", "empty"},
      {"." + op, "starts with a dot"},
      {payload, "no signature"},
      {op + "x", "signature too long"},
      {payload + "." + std::string(43, 'A'), "wrong signature"},
      {forgedRole + "." + mac(c, forgedRole), "signed but tag of no record"},
      {op + std::string(1025 - op.size(), 'A'), "longer than 1024 bytes"},
      {base64url("not json") + "." + mac(c, base64url("not json")), "payload not JSON"},
  };
  for (auto& k : cases) EXPECT_EQ(sessionRole(c, k.token, now), "") << k.why;
}

TEST(Session, LoopbackCallersAreOperatorsOnlyUnderThisMachinesName) {
  Config c = withPasswords();
  struct Case {
    std::string remote, host, want;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:40404", "op"},
      {"127.0.0.5:5000", "localhost:40404", "op"},
      {"[::1]:5000", "[::1]:40404", "op"},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1", "op"},
      {"127.0.0.1:5000", "evil.example:40404", ""},  // a rebound domain
      // Only a machine's name and a port: whatever else a header carries names
      // another place (a browser never sends these; a tool may).
      {"127.0.0.1:5000", "127.0.0.1:40404@evil.example", ""},
      {"127.0.0.1:5000", "[::1]:40404@evil.example", ""},
      {"127.0.0.1:5000", "localhost:40404/evil.example", ""},
      {"127.0.0.1:5000", "127.0.0.1:", ""},
      {"127.0.0.1:5000", "127.0.0.1:999999", ""},
      {"127.0.0.1:5000", "localhost@evil.example", ""},
      {"192.168.1.5:5000", "127.0.0.1:40404", ""},
      {"garbage", "127.0.0.1", ""},
  };
  for (auto& k : cases) {
    http::Request r;
    r.remoteAddr = k.remote;
    r.headers.set("Host", k.host);
    EXPECT_EQ(roleOf(c, r, 1'800'000'000), k.want) << k.remote << " " << k.host;
  }
  // A remote browser is what its cookie says.
  http::Request r;
  r.remoteAddr = "192.168.1.5:5000";
  r.headers.set("Cookie", std::string("a=b; cbts=") + signSession(c, "guest", 60s, unixNow()));
  EXPECT_EQ(roleOf(c, r, unixNow()), "guest");
}

}  // namespace
}  // namespace cuebolt::node
