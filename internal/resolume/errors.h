#pragma once
// The failures of talking to Resolume, and the two tests callers base their retries
// on. Every failure is an Error (or a subclass of it); wrapping is done through the
// cause chain, and the tests below look through it.
#include <exception>
#include <initializer_list>
#include <string>

#include "base/error.h"

namespace cuebolt::resolume {

// A reply whose status is not 2xx. status() of the Error base stays 0: a handler
// that lets this escape must not answer with Resolume's status as its own.
class HTTPError : public Error {
 public:
  HTTPError(int status, std::string body, std::string path);
  int status;
  std::string body;
  std::string path;  // method, a space and the path: "GET /product"
};

// A failure below HTTP: connecting, writing, reading, or the request's own time
// limit. Op is "dial" for a failure to connect.
class NetError : public Error {
 public:
  NetError(std::string op, std::string text, bool timedOut = false);
  NetError(const ErrorId& id, std::string op, std::string text);
  std::string op;
};

// A host that failed the connection pre-check of a non-GET request: nothing was sent.
inline constexpr ErrorId ErrUnreachable{"dial tcp: không có đường tới Resolume"};
NetError unreachableError();

// Outcomes of clip replacement that callers test by identity.
inline constexpr ErrorId ErrClipChanged{"ô clip đã đổi nội dung"};
inline constexpr ErrorId ErrNotTaken{"Resolume chưa nhận file mới"};
inline constexpr ErrorId ErrCannotOpen{"Resolume không mở được file mới — đã trả lại file cũ"};
inline constexpr ErrorId ErrSource{
    "ô này là nguồn / generator (camera, text, effect…) chứ không phải file — Cuebolt không thay để "
    "khỏi mất nguồn; muốn thay thì xoá clip đó trong Resolume trước"};

// The error is, or wraps, an HTTPError with one of the statuses.
bool isStatus(const std::exception_ptr& e, std::initializer_list<int> codes);

// Whether an error is worth another try later: server errors (5xx) and failures of
// the network are; Resolume's refusals, cancellation and the replacement outcomes
// ErrClipChanged / ErrNotTaken are not.
bool transient(const std::exception_ptr& e);

// A network-level failure: not an HTTPError, and transient. Such a failure moves the
// client to its next host.
bool netErr(const std::exception_ptr& e);
// A failure to connect (ErrUnreachable included): nothing reached Resolume.
bool dialErr(const std::exception_ptr& e);

// The first HTTPError in the error's cause chain, or null.
const HTTPError* findHTTPError(const std::exception_ptr& e);

}  // namespace cuebolt::resolume
