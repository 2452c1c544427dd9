/*
 * Signs browsers in and out, tells a page which role it has, and changes the two passwords.
 * Passwords are kept in the shared configuration as hashed records, and an empty record means none
 * is set. A sign-in passes the lock-out, then the password check, and ends in a signed session
 * cookie. Password changes go through the store's update and are logged and sent to the hub only
 * once saved.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "node/api/api.h"
#include "node/api/auth.h"
#include "node/api/handlers.h"
#include "node/api/session.h"
#include "node/common/config.h"
#include "node/common/log.h"
#include "node/common/reply.h"
#include "node/common/version.h"
#include "node/hub/hub.h"

namespace cuebolt::node {

namespace {

// What the sign-in lock-out counts: one IPv4 address, or one IPv6 /64 (a machine
// may take as many addresses of its network as it likes).
std::string clientAddr(const Request& r) {
  std::string host, port;
  // An address that does not split gives the empty text, so such callers share one key.
  if (!http::splitHostPort(r.remoteAddr, host, port)) return {};
  return http::clientKey(r.remoteAddr);
}

// Cuts toward zero: 2.7 s gives 2. Callers telling a remaining wait add 1, so the page reads 3 and
// does not retry too early.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void uWhoami(Api& n, ResponseWriter& w, Request& r) {
  Config c = n.cfg.get();
  Json reply;
  reply["name"] = c.nodeName;
  reply["open"] = (!c.guestPass.empty() && !c.guestOff) || !c.adminPass.empty();
  reply["role"] = roleOf(c, r, unixNow());
  reply["ver"] = kVersion;
  writeJSON(w, 200, reply);
}

void uLogin(Api& n, ResponseWriter& w, Request& r) {
  if (r.headers.get("X-Cbt-UI") != "1") return writeErr(w, 403, "thiếu header");
  std::string addr = clientAddr(r);
  // The operator at this machine is never held by what others did.
  const bool local = isLoopback(r);
  // A held address is refused before its body is read or a password is checked.
  if (auto left = n.logins.wait(addr, Clock::now(), local); left > Duration::zero())
    return writeErr(w, 429, fmt::format("nhập sai nhiều lần — thử lại sau {} giây", wholeSeconds(left) + 1));
  std::string password;
  try {
    field(readJSON(r, 4096), "password", password);
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  Config c = n.cfg.get();
  bool guestUsable = !c.guestPass.empty() && !c.guestOff;
  // With no password to match, the answer comes before reserve, so it costs the caller no attempt.
  if (!guestUsable && c.adminPass.empty())
    return writeErr(w, 403, "máy này chưa mở cho máy khác — đặt mật khẩu trong Cuebolt (Chia sẻ IP)");
  // The attempt is taken before the (slow) check, so a burst of parallel sign-ins
  // gets no more checks than the same attempts one after another would.
  auto attempt = n.logins.reserve(addr, Clock::now(), local);
  // The earlier wait may have passed while parallel sign-ins took the remaining attempts, so the
  // reservation can still refuse.
  if (attempt.wait > Duration::zero())
    return writeErr(w, 429, fmt::format("nhập sai nhiều lần — thử lại sau {} giây", wholeSeconds(attempt.wait) + 1));
  std::string role;
  // The admin record is tried first: if both passwords are the same, the role is "op".
  if (!c.adminPass.empty() && checkPassword(c.adminPass, password))
    role = "op";
  else if (guestUsable && checkPassword(c.guestPass, password))
    role = "guest";
  if (!role.empty()) {
    n.logins.ok(addr, attempt);
    setSessionCookie(w, signSession(c, role, kSessionLife, unixNow()), kSessionLife);
    if (role == "guest")
      n.log.infof("máy {} đã vào giao diện thay file", addr);
    else
      n.log.infof("máy {} đã vào giao diện quản trị", addr);
    return writeJSON(w, 200, Json{{"role", role}});
  }
  // A failure is not reported to the guard: the attempt reserved above already carries the lock
  // and the tries left.
  n.log.warnf("sai mật khẩu từ {}", addr);
  if (attempt.nodeFull)
    n.log.warnf("sai mật khẩu {} lần trong một phút từ các máy khác: mọi máy khác chờ trước khi thử lại",
                LoginGuard::kNodeFailsPerMinute);
  if (attempt.lock == Duration::zero())
    return writeErr(w, 401, fmt::format("sai mật khẩu (còn {} lần thử)", attempt.left));
  writeErr(w, 429, fmt::format("nhập sai nhiều lần — thử lại sau {} giây", wholeSeconds(attempt.lock)));
}

void uLogout(Api&, ResponseWriter& w, Request&) {
  setSessionCookie(w, "", std::chrono::seconds(0));
  writeOK(w);
}

void uPassword(Api& n, ResponseWriter& w, Request& r) {
  std::string kind, password;
  // Unset when the body leaves it out or sends null. When set, only guestOff changes, though a
  // password sent along must still pass the length check.
  std::optional<bool> off;
  try {
    Json body = readJSON(r, 4096);
    if (!body.is_object()) throw Error("sai định dạng", 400);
    field(body, "kind", kind);
    field(body, "password", password);
    if (auto it = body.find("off"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) throw Error("sai định dạng", 400);
      off = it->get<bool>();
    }
  } catch (const Error&) {
    return writeErr(w, 400, "sai định dạng");
  }
  if (!password.empty()) {
    // The minimum counts characters, the maximum bytes: "Đèn1" is 6 bytes but 4 characters, and
    // passes.
    size_t points = 0;
    for (size_t i = 0; i < password.size();) {
      decodeUTF8(password, i);
      ++points;
    }
    if (points < 4 || password.size() > 128) return writeErr(w, 400, "mật khẩu cần từ 4 ký tự");
  }
  // Hashed before the update, to keep that work out of it. An empty password gives an empty
  // record, which removes the password.
  std::string record = password.empty() ? std::string() : hashPassword(password);
  try {
    n.cfg.update([&](Config& c) {
      if (off) {
        c.guestOff = *off;
      } else if (kind == "admin") {
        c.adminPass = record;
      } else {
        // Any kind but "admin" lands here. Setting a guest password also lifts an earlier
        // guestOff, so it works at once.
        c.guestPass = record;
        c.guestOff = false;
      }
    });
  } catch (const Error& e) {
    return writeErr(w, 500, e.text());
  }
  std::string who = kind == "admin" ? "quản trị" : "cho máy khác";
  if (off)
    n.log.infof("{}", *off ? "đã đóng truy cập từ máy khác" : "đã mở lại truy cập từ máy khác");
  else if (!password.empty())
    n.log.infof("đã đặt mật khẩu {}", who);
  else
    n.log.infof("đã bỏ mật khẩu {}", who);
  n.hub.status();
  writeJSON(w, 200, publicConfig(n.cfg.get()));
}

}  // namespace cuebolt::node
