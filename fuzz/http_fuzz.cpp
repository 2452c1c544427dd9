// What a browser or a peer puts in a request line and headers: the query, cookies,
// byte ranges and dates of conditional requests, host:port texts and the session
// token (also one whose signature holds, so its payload is read too).
#include "base/http.h"
#include "fuzz.h"
#include "node/api/servefile.h"
#include "node/api/session.h"
#include "node/common/config.h"

using namespace cuebolt;
using namespace cuebolt::node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::fields(fuzz::text(data, size), 5);

  http::Request r;
  r.method = "GET";
  r.rawQuery = f[0];
  r.headers.add("Cookie", f[1]);
  r.headers.add("Range", f[2]);
  r.headers.add("If-Modified-Since", f[3]);
  r.headers.add("If-Unmodified-Since", f[3]);
  r.headers.add("If-Range", f[3]);
  r.headers.add("If-None-Match", f[4]);
  r.headers.add("If-Match", f[4]);
  r.headers.add("Host", f[4]);

  (void)http::parseQuery(f[0]);
  (void)http::percentDecode(f[0], true);
  (void)http::percentDecode(f[0], false);
  (void)r.query("job");
  (void)r.hasQuery("a");
  (void)r.cookie(kSessionCookie);
  (void)r.cookie(f[4]);

  for (int64_t sz : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{1} << 40, INT64_MAX}) {
    RangeAsk a = parseRange(f[2], sz);
    for (const auto& br : a.ranges)
      if (br.start < 0 || br.length <= 0 || br.start > sz - br.length) __builtin_trap();
  }
  (void)parseHTTPDate(f[3]);
  for (int64_t mod : {int64_t{0}, int64_t{784111777}})  {
    (void)checkPreconditions(r, mod);
    (void)ifRangeAllows(r, mod);
  }

  std::string host, port;
  (void)http::splitHostPort(f[4], host, port);
  (void)hostIsThisMachine(f[4]);
  r.remoteAddr = f[4];
  (void)isLoopback(r);

  static const Config kCfg = [] {
    Config c;
    c.sessionKey = "0123456789abcdef0123456789abcdef";
    c.adminPass = "pbkdf2$record";
    c.guestPass = "pbkdf2$guest";
    return c;
  }();
  std::string raw;
  (void)unbase64url(f[1], raw);
  (void)sessionRole(kCfg, f[1], 0);
  std::string payload = base64url(f[1]);
  (void)sessionRole(kCfg, payload + "." + mac(kCfg, payload), 0);
  return 0;
}
