/*
 * Turns failures of talking to Resolume into typed errors and sorts them for retry decisions.
 * HTTPError and NetError only carry what happened; the tests below decide what it means by walking
 * an error's causes from the outside in, through anyInChain or errorIs. They build on each other:
 * isStatus and transient use findHTTPError, and netErr combines both.
 */
#include "resolume/errors.h"

#include "base/text.h"

namespace cuebolt::resolume {

namespace {

std::string httpErrorText(int status, const std::string& body, const std::string& path) {
  std::string b = trimSpace(body);
  if (b.size() > 160) b = b.substr(0, 160) + "…";
  return "Resolume trả " + std::to_string(status) + " cho " + path + " " + b;
}

// Calls f on every Error of the cause chain, outermost first, until f answers true.
template <class F>
bool anyInChain(const std::exception_ptr& e, F&& f) {
  std::exception_ptr cur = e;
  // The limit of 32 links ends the walk even if a cause chain is very long or loops back on
  // itself.
  for (int depth = 0; cur && depth < 32; ++depth) {
    try {
      std::rethrow_exception(cur);
    } catch (const Error& err) {
      if (f(err)) return true;
      cur = err.cause();
      continue;
    } catch (...) {
      // An exception that is not an Error has no cause() to follow, so the walk stops here with no
      // match.
      return false;
    }
  }
  return false;
}

}  // namespace

HTTPError::HTTPError(int status, std::string body, std::string path)
    : Error(httpErrorText(status, body, path)), status(status), body(std::move(body)), path(std::move(path)) {}

NetError::NetError(std::string op, std::string text, bool timedOut) : Error(std::move(text)), op(std::move(op)) {
  asTimeout(timedOut);
}

NetError::NetError(const ErrorId& id, std::string op, std::string text)
    : Error(id, std::move(text)), op(std::move(op)) {}

NetError unreachableError() { return NetError(ErrUnreachable, "dial", ErrUnreachable.name); }

const HTTPError* findHTTPError(const std::exception_ptr& e) {
  const HTTPError* found = nullptr;
  anyInChain(e, [&](const Error& err) {
    found = dynamic_cast<const HTTPError*>(&err);
    return found != nullptr;
  });
  // The pointer refers into an exception object kept alive by the exception_ptr chain.
  return found;
}

bool isStatus(const std::exception_ptr& e, std::initializer_list<int> codes) {
  const HTTPError* h = findHTTPError(e);
  if (!h) return false;
  for (int c : codes)
    if (h->status == c) return true;
  return false;
}

bool transient(const std::exception_ptr& e) {
  if (!e) return false;
  // Identity is tested before type. Client::replace can wrap a NetError as the cause of
  // ErrNotTaken, and the result must still count as final here.
  if (errorIs(e, ErrClipChanged) || errorIs(e, ErrNotTaken)) return false;
  if (errorIs(e, ErrCanceled) || errorIs(e, ErrDeadline)) return false;
  // An HTTPError in the chain outranks a NetError beside it: 503 gives true, 404 gives false.
  if (const HTTPError* h = findHTTPError(e)) return h->status >= 500;
  return anyInChain(e, [](const Error& err) { return dynamic_cast<const NetError*>(&err) != nullptr; });
}

// A 503 is transient but still an answer from the host, so it is excluded here.
bool netErr(const std::exception_ptr& e) { return !findHTTPError(e) && transient(e); }

bool dialErr(const std::exception_ptr& e) {
  return anyInChain(e, [](const Error& err) {
    auto* n = dynamic_cast<const NetError*>(&err);
    return n && n->op == "dial";
  });
}

}  // namespace cuebolt::resolume
