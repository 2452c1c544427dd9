#pragma once
// Calls from this node to another node's peer API: JSON over HTTP, carrying this
// node's group ("X-Cbt-Group") and id ("X-Cbt-From") on every request.
//
// This is the one place where a peer's error reply ({"error": text} with a status
// outside 200..299) becomes an Error again: it carries the peer's status and text,
// and the identity ErrPeerReply, so callers can map a refusal to their own reply
// (e.status()) and pass the text on unchanged.
//
// peerCall tries a peer's known ways in the peer table's order of preference, at
// most three, each with the full time-out; it stops at the first success or the
// first error reply (the peer was reached and answered). A caller that must bound
// the whole call puts a deadline on the Context it passes.
//
// One connection pool per own local address (Transport), made on first use and
// kept for the node's life; calls hold no lock while a request is under way.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/locks.h"
#include "node/peers/transport.h"

namespace cuebolt::node {

class ConfigStore;
class Peers;

// A peer answered with a status outside 200..299. Error::status() is that status;
// the text is the peer's "error" text, or "HTTP <status>" when it sent none.
inline constexpr ErrorId ErrPeerReply{"peer error reply"};

inline constexpr size_t kMaxReplyBytes = 64u << 20;

// A request body: none, or a JSON value encoded once here.
struct CallBody {
  std::optional<std::string> json;
  CallBody() = default;
  CallBody(std::nullopt_t) {}
  CallBody(const Json& j) : json(dumpJSON(j)) {}
  CallBody(const OJson& j) : json(dumpJSON(j)) {}
};

// Where a 2xx reply goes: a function that decodes the body and throws when it
// cannot. Without one the body is ignored.
using ReplyDecoder = std::function<void(const std::string& body)>;

// Decodes the reply into a record (or any value readJSONValue reads).
template <class T>
ReplyDecoder decodeInto(T& out) {
  return [&out](const std::string& body) {
    Json j = Json::parse(body);
    T tmp{};
    readJSONValue(j, tmp);
    out = std::move(tmp);
  };
}

class PeerClient {
 public:
  PeerClient(ConfigStore& cfg, Peers& peers) : cfg_(cfg), peers_(peers) {}

  // The pool for an own local address ("" = not bound).
  Transport& transport(const std::string& localIP);

  // One call to a base URL ("http://host:port"), bounded by timeout. Throws Error.
  void callBase(const Context& ctx, const std::string& base, const std::string& localIP, Duration timeout,
                std::string_view method, const std::string& path, const CallBody& body = {},
                const ReplyDecoder& into = {});

  // A call to a known peer by node id. Throws "không biết địa chỉ máy <name>" when
  // the peer table has no way to it (an agentless machine of this node is named as
  // configured, heard of yet or not), else the first error reply or the last try's
  // failure.
  void peerCall(const Context& ctx, const std::string& id, std::string_view method, const std::string& path,
                const CallBody& body, Duration timeout, const ReplyDecoder& into = {});

  // Closes idle connections past their time in every pool.
  void closeIdle();

 private:
  ConfigStore& cfg_;
  Peers& peers_;
  Mutex trMu_;
  std::map<std::string, std::unique_ptr<Transport>> transports_ CUEBOLT_GUARDED_BY(trMu_);
};

// A short text of a failure for item states, probe results and logs: "hết thời
// gian chờ" for a time-out, else the text cut to its last 80 bytes (at a character
// boundary).
std::string shortErr(const std::exception& e);
std::string shortErr(const std::exception_ptr& e);

}  // namespace cuebolt::node
