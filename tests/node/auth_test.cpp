#include "node/api/auth.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/in_process_node.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/core/node.h"

namespace cuebolt::node {
namespace {

TEST(Password, RecordsOfThisFormOnlyAndNothingElseMatch) {
  std::string rec = hashPassword("đèn sân khấu");
  EXPECT_EQ(rec.size(), 118u);
  EXPECT_EQ(rec.rfind("pbkdf2-sha256$120000$", 0), 0u);
  EXPECT_TRUE(checkPassword(rec, "đèn sân khấu"));
  EXPECT_FALSE(checkPassword(rec, "đèn sân khấu "));
  EXPECT_NE(hashPassword("same"), hashPassword("same"));  // a new salt every time

  // Records made elsewhere with other parameters are read as they are.
  struct Case {
    std::string record;
    bool match;
    std::string why;
  } cases[] = {
      // PBKDF2-HMAC-SHA256("password", "salt", 1000, 32), a published test vector.
      {"pbkdf2-sha256$1000$73616c74$632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3", true, "1000"},
      {"pbkdf2-sha256$999$73616c74$632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3", false, "999"},
      {"PBKDF2-SHA256$1000$73616c74$632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3", false, "case"},
      {"pbkdf2-sha256$1000$73616c74", false, "three fields"},
      {"pbkdf2-sha256$1000$73616c74$", false, "empty key"},
      {"pbkdf2-sha256$1000$zz$632c", false, "bad hex"},
      {"pbkdf2-sha256$10000001$73616c74$632c", false, "too many iterations"},
      {"", false, "empty"},
  };
  for (auto& c : cases) EXPECT_EQ(checkPassword(c.record, "password"), c.match) << c.why;
}

TEST(LoginGuard, FourFreeFailuresThenDoublingLocksUpTo900s) {
  LoginGuard g;
  auto t = Clock::now();
  for (int left : {4, 3, 2, 1}) {
    auto [l, lock] = g.fail("a", t);
    EXPECT_EQ(l, left);
    EXPECT_EQ(lock, Duration::zero());
  }
  std::vector<int> locks;
  for (int i = 0; i < 7; ++i) {
    auto [l, lock] = g.fail("a", t);
    EXPECT_EQ(l, 0);
    locks.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lock).count()));
    EXPECT_GT(g.wait("a", t), Duration::zero());
    t += lock + 1s;  // the next failure comes after the lock ended
    EXPECT_EQ(g.wait("a", t), Duration::zero());
  }
  EXPECT_EQ(locks, (std::vector<int>{30, 60, 120, 240, 480, 900, 900}));
  EXPECT_EQ(g.wait("b", t), Duration::zero());  // per address
  g.ok("a");
  EXPECT_EQ(g.fail("a", t).first, 4);
  // An hour without failures starts afresh.
  EXPECT_EQ(g.fail("a", t + 61min).first, 4);
  // A full table first forgets addresses idle for more than an hour.
  for (int i = 0; i < 4097; ++i) g.fail("x" + std::to_string(i), t);
  g.fail("late", t + 2h);
  EXPECT_LE(g.size(), 3u);
}

// Each address has its own four free tries, so a machine with many addresses would
// get four per address; the node as a whole lets callers from elsewhere fail only so
// often, whatever addresses they come from. The operator here is never held.
TEST(LoginGuard, FailuresFromManyAddressesAreHeldToANodeWideRate) {
  LoginGuard g;
  auto t = Clock::now();
  const int cap = LoginGuard::kNodeFailsPerMinute;
  int counted = 0;
  for (int i = 0; i < 3 * cap; ++i) {
    auto a = g.reserve("10.0.0." + std::to_string(i), t + i * 100ms);
    if (a.wait == Duration::zero()) {
      ++counted;
      EXPECT_EQ(a.nodeFull, counted == cap) << i;
    }
  }
  EXPECT_EQ(counted, cap) << "checks let through within a minute";
  // A new address waits until the first failure is a minute old, no longer.
  const auto last = t + (3 * cap - 1) * 100ms;
  auto fresh = g.reserve("10.9.9.9", last);
  EXPECT_GT(fresh.wait, Duration::zero());
  EXPECT_LE(fresh.wait, 60s);
  EXPECT_EQ(g.wait("10.9.9.9", last), fresh.wait);
  EXPECT_EQ(g.wait("10.9.9.9", t + 61s), Duration::zero());
  EXPECT_EQ(g.reserve("10.9.9.9", t + 61s).wait, Duration::zero());
  // This machine's own callers are counted for their address only.
  EXPECT_EQ(g.reserve("127.0.0.1", last, true).wait, Duration::zero());
  EXPECT_EQ(g.wait("127.0.0.1", last, true), Duration::zero());

  // A right password gives its place back: sign-ins that succeed never fill it.
  LoginGuard h;
  for (int i = 0; i < 3 * cap; ++i) {
    auto a = h.reserve("10.1.0." + std::to_string(i), t);
    ASSERT_EQ(a.wait, Duration::zero()) << i;
    h.ok("10.1.0." + std::to_string(i), a);
  }
}

TEST(PublicConfig, NeverCarriesSecrets) {
  Config c;
  c.adminPass = hashPassword("admin-pw");
  c.sessionKey = std::string(64, 'f');
  auto j = publicConfig(c);
  EXPECT_EQ(j["adminPass"], "");
  EXPECT_EQ(j["guestPass"], "");
  EXPECT_EQ(j["sessionKey"], "");
  EXPECT_EQ(j["hasAdminPass"], true);
  EXPECT_EQ(j["hasGuestPass"], false);
  auto keys = j.items().begin();
  EXPECT_EQ(keys.key(), "nodeId");  // the configuration's own order, then the two flags
}

}  // namespace
}  // namespace cuebolt::node

namespace cuebolt::test {
namespace {

TEST(Login, PasswordsSessionsAndLockOutSeenFromAnotherMachine) {
  // A password check is slow on purpose, and slower still in an instrumented build
  // on a loaded machine.
  constexpr Duration kHashing = 60s;
  TempDir d;
  // A dozen password checks in a row: a node below normal priority, instrumented,
  // on a loaded machine spends tens of seconds on each, which is not what this
  // test is about.
  writeFileAtomic(d / "config.json", R"({"lowPriority": false})", 0600);
  NodeProcess node({.dir = d.path(), .port = freePort()});
  int port = node.port();
  auto asStranger = [&](const std::string& method, const std::string& target, const std::string& body,
                        const std::string& cookie = "") {
    Call c;
    c.method = method;
    c.target = target;
    c.body = body;
    c.hostHeader = "show.example";  // not this machine: loopback gives no role
    c.headers = {{"X-Cbt-UI", "1"}};
    if (!cookie.empty()) c.headers.emplace_back("Cookie", cookie);
    c.timeout = kHashing;
    return request(port, c);
  };
  auto setPassword = [&](const std::string& body) {
    Call c;
    c.method = "POST";
    c.target = "/ui/password";
    c.body = body;
    c.headers = {{"X-Cbt-UI", "1"}, {"Content-Type", "application/json"}};
    c.timeout = kHashing;
    return request(port, c);
  };

  auto who = get(port, "/ui/whoami").json();
  EXPECT_EQ(who["role"], "op");
  EXPECT_EQ(who["open"], false);
  auto closed = asStranger("POST", "/ui/login", R"({"password":"x"})");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.json()["error"], "máy này chưa mở cho máy khác — đặt mật khẩu trong Cuebolt (Chia sẻ IP)");

  EXPECT_EQ(setPassword(R"({"kind":"admin","password":"ab"})").status, 400);
  auto set = setPassword(R"({"kind":"admin","password":"mật khẩu"})");
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.json()["hasAdminPass"], true);
  EXPECT_EQ(set.body.find("pbkdf2"), std::string::npos);
  auto stored = Json::parse(readFile(d / "config.json"));
  EXPECT_EQ(stored["adminPass"].get<std::string>().rfind("pbkdf2-sha256$120000$", 0), 0u);

  auto wrong = asStranger("POST", "/ui/login", R"({"password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "sai mật khẩu (còn 4 lần thử)");
  auto in = asStranger("POST", "/ui/login", R"({"password":"mật khẩu"})");
  ASSERT_EQ(in.status, 200);
  EXPECT_EQ(in.json()["role"], "op");
  std::string setCookie = in.headers.get("Set-Cookie");
  EXPECT_NE(setCookie.find("Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(asStranger("POST", "/ui/privacy", "{}", cookie).status, 200);

  // Setting the same password again ends every session signed under the old record.
  ASSERT_EQ(setPassword(R"({"kind":"admin","password":"mật khẩu"})").status, 200);
  EXPECT_EQ(asStranger("POST", "/ui/privacy", "{}", cookie).status, 401);

  auto out = asStranger("POST", "/ui/logout", "");
  EXPECT_NE(out.headers.get("Set-Cookie").find("cbts=; Path=/; Max-Age=0"), std::string::npos);

  for (int i = 0; i < 4; ++i) asStranger("POST", "/ui/login", R"({"password":"nope"})");
  auto locked = asStranger("POST", "/ui/login", R"({"password":"nope"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"], "nhập sai nhiều lần — thử lại sau 30 giây");
  auto rightButLocked = asStranger("POST", "/ui/login", R"({"password":"mật khẩu"})");
  EXPECT_EQ(rightButLocked.status, 429);
  // The whole seconds left plus one: 30 within the lock's first second, fewer on a
  // machine slow enough to let seconds pass between the two requests.
  const std::string left = rightButLocked.json()["error"];
  const std::string head = "nhập sai nhiều lần — thử lại sau ", tail = " giây";
  ASSERT_TRUE(left.starts_with(head) && left.ends_with(tail)) << left;
  const std::string seconds = left.substr(head.size(), left.size() - head.size() - tail.size());
  ASSERT_TRUE(!seconds.empty() && std::all_of(seconds.begin(), seconds.end(), ::isdigit)) << left;
  EXPECT_GE(std::stoi(seconds), 1);
  EXPECT_LE(std::stoi(seconds), 30);
}

// A burst of wrong passwords from one address sent all at once gets no more
// password checks than the same attempts one after another: four free ones and
// the one that locks.
TEST(Login, ParallelWrongPasswordsAreHeldToTheSequentialLimit) {
  test::setEnv("BOLTCUE_QUIET", "1");
  TempDir d;
  auto n = test::createNode(d.path().string(), false, freePort(), false);
  n->cfg().update([](node::Config& c) { c.adminPass = node::hashPassword("mật khẩu đúng"); });
  n->start();
  auto login = [&](const std::string& password) {
    Call c;
    c.method = "POST";
    c.target = "/ui/login";
    c.body = Json{{"password", password}}.dump();
    c.hostHeader = "show.example";
    c.headers = {{"X-Cbt-UI", "1"}};
    c.timeout = 120s;
    return request(n->port(), c);
  };

  constexpr int kBurst = 100;
  std::vector<int> statuses(kBurst);
  const auto burstStart = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kBurst; ++i)
      callers.emplace_back([&, i] {
        try {
          statuses[i] = login("sai " + std::to_string(i)).status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 4);
  for (int s : statuses) EXPECT_TRUE(s == 401 || s == 429 || s == 503) << s;  // 503: a connection turned away
  int checked = 0;
  for (const auto& l : n->log().since(0, 800))
    if (l.msg.rfind("sai mật khẩu từ ", 0) == 0) ++checked;
  EXPECT_EQ(checked, 5) << "password checks for the burst";

  // The burst's fifth attempt locked the address for 30 s. The right password is
  // refused while that lasts; a machine slow enough to spend longer than that on the
  // burst has let the lock end, and then the right password rightly gets in.
  auto right = login("mật khẩu đúng");
  const auto sinceBurst = std::chrono::steady_clock::now() - burstStart;
  if (sinceBurst < 30s)
    EXPECT_EQ(right.status, 429) << right.body;
  else
    EXPECT_TRUE(right.status == 429 || right.status == 200) << right.status << " " << right.body;
  n->stop();
}

}  // namespace
}  // namespace cuebolt::test
