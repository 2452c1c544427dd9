/*
 * Sends requests to other nodes and turns bad replies into Error. peerCall() takes the addresses
 * from the peer table and runs callBase() on them in turn; callBase() adds the headers, sends
 * through the pool for the local address, and checks the status before it decodes. ErrPeerReply
 * separates an answer that ends the loop from a failure that moves it on. shortErr() cuts a
 * failure down to a text fit to show.
 */
#include "node/peers/peerclient.h"

#include <fmt/format.h>

#include "base/locks.h"
#include "node/common/config.h"
#include "node/peers/peers.h"

namespace cuebolt::node {

Transport& PeerClient::transport(const std::string& localIP) {
  MutexLock g(trMu_);
  // Map entries do not move and none is erased, so the returned reference stays valid after trMu_
  // is released.
  auto& t = transports_[localIP];
  if (!t) t = std::make_unique<Transport>(localIP);
  return *t;
}

void PeerClient::closeIdle() {
  // Pointers are copied out so that closing runs without trMu_ and does not hold up transport().
  std::vector<Transport*> all;
  {
    MutexLock g(trMu_);
    for (auto& [k, t] : transports_) all.push_back(t.get());
  }
  for (auto* t : all) t->closeIdle();
}

void PeerClient::callBase(const Context& parent, const std::string& base, const std::string& localIP,
                          Duration timeout, std::string_view method, const std::string& path, const CallBody& body,
                          const ReplyDecoder& into) {
  Context ctx = parent.withTimeout(timeout);
  struct EndCall {
    Context c;
    ~EndCall() { c.cancel(); }
  } end{ctx};

  Config c = cfg_.get();
  http::Headers h;
  h.set("X-Cbt-Group", c.group);
  h.set("X-Cbt-From", c.nodeId);
  if (body.json) h.set("Content-Type", "application/json");
  auto reply = transport(localIP).roundTrip(ctx, method, base, path, body.json, h, kMaxReplyBytes);

  if (reply.status < 200 || reply.status > 299) {
    std::string text;
    // A body that is not JSON, such as an HTML page, leaves text empty and gives for example "HTTP
    // 502".
    try {
      Json j = Json::parse(reply.body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
    } catch (...) {
    }
    if (text.empty()) text = fmt::format("HTTP {}", reply.status);
    throw Error(ErrPeerReply, text, reply.status);
  }
  if (!into) return;
  // The error thrown for a bad body lacks ErrPeerReply, so peerCall() goes on to the next address
  // after it.
  try {
    into(reply.body);
  } catch (const std::exception&) {
    // The decoder's message would quote the peer's bytes; callers show this text.
    throw Error(fmt::format("{} {}{}: máy kia trả lời sai định dạng", method, base, path));
  }
}

void PeerClient::peerCall(const Context& ctx, const std::string& id, std::string_view method,
                          const std::string& path, const CallBody& body, Duration timeout,
                          const ReplyDecoder& into) {
  auto targets = peers_.targets(id);
  if (targets.empty()) {
    // The machines this node drives have the names the operator gave them before
    // their nodes are heard (while they start, or while switched off).
    std::string name;
    for (const auto& r : cfg_.get().remotes)
      if (r.id == id && name.empty()) name = r.name;
    throw Error("không biết địa chỉ máy " + (name.empty() ? peers_.name(id) : name));
  }
  std::exception_ptr last;
  for (size_t i = 0; i < targets.size() && i < 3; ++i) {
    try {
      callBase(ctx, targets[i].base, targets[i].local, timeout, method, path, body, into);
      return;
    } catch (const Error& e) {
      if (e.is(ErrPeerReply)) throw;
      last = std::current_exception();
    }
  }
  // last is set here: targets was not empty, and a try that neither returned nor threw has stored
  // its error.
  std::rethrow_exception(last);
}

namespace {

// Follows the chain of causes, so a time-out wrapped in other errors is still found.
bool isTimeout(const std::exception& e) {
  auto* err = dynamic_cast<const Error*>(&e);
  if (!err) return false;
  if (err->timeout()) return true;
  if (!err->cause()) return false;
  try {
    std::rethrow_exception(err->cause());
  } catch (const std::exception& inner) {
    return isTimeout(inner);
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string shortErr(const std::exception& e) {
  if (isTimeout(e)) return "hết thời gian chờ";
  std::string text = errorText(e);
  if (text.size() <= 80) return text;
  // For 100 bytes the cut starts at 20; if that falls inside a UTF-8 character, its continuation
  // bytes are skipped, so slightly fewer than 80 remain.
  size_t from = text.size() - 80;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

std::string shortErr(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return shortErr(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace cuebolt::node
