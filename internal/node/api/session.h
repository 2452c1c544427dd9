#pragma once
// Session tokens and request roles.
//
// A page request is answered as "op" (operator), "guest" or "" (nobody). A caller on
// this machine is the operator; any other browser carries a token in the cookie
// "cbts": base64url(JSON {"r","e","t"}) "." base64url(HMAC-SHA256(payload)), keyed by
// the node's session key. The server keeps no session list: a token is valid by its
// signature, its expiry, the tag of the password record current when it was signed
// (setting a password again, even the same one, cuts off its tokens) and, for
// guests, the guest switch.
#include <chrono>
#include <string>

#include "base/http.h"

namespace cuebolt::node {

struct Config;

inline constexpr const char* kSessionCookie = "cbts";
inline constexpr std::chrono::seconds kSessionLife{43200};
inline constexpr std::chrono::seconds kHandoffLife{1800};
inline constexpr size_t kMaxTokenBytes = 1024;

// First 6 bytes of SHA-256 of a password record, lowercase hex.
std::string pwTag(const std::string& record);
// Unpadded base64url.
std::string base64url(const std::string& bytes);
bool unbase64url(const std::string& text, std::string& out);

// Token functions on a given configuration; `now` in Unix seconds.
std::string signSession(const Config& cfg, const std::string& role, std::chrono::seconds life, int64_t now);
std::string mac(const Config& cfg, const std::string& payload);
std::string sessionRole(const Config& cfg, const std::string& token, int64_t now);

void setSessionCookie(http::ResponseWriter& w, const std::string& token, std::chrono::seconds life);

// Whether the connection comes from a loopback address (127.0.0.0/8, ::1, or
// IPv4-mapped 127.x); an address that cannot be parsed is not.
bool isLoopback(const http::Request& r);
// Whether the Host header names this machine: a loopback or own IP literal,
// "localhost", or the machine's host name. A page served under any other name (a
// domain rebound to 127.0.0.1) must not get the operator role.
bool hostIsThisMachine(const std::string& hostHeader);

// The caller's role: loopback callers that name this machine are "op"; others by
// their session cookie.
std::string roleOf(const Config& cfg, const http::Request& r, int64_t now);
bool isGuest(const http::Request& r);
// Whether the Cookie header values (joined with "; ") carry a session token valid
// now, of either role: a page signed in, for the room the server keeps for it.
bool signedIn(const Config& cfg, std::string_view cookies, int64_t now);

// The refusal reply of every page guard: 403 for a guest, 401 without a role.
void authFail(http::ResponseWriter& w, const http::Request& r, const std::string& role);

int64_t unixNow();

}  // namespace cuebolt::node
