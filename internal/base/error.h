#pragma once
// One error type travels through the whole program. It carries the text meant for
// users (Vietnamese, shown unchanged by the pages), the HTTP status a handler should
// answer with, an identity for named errors so callers test them without comparing
// texts, an optional cause, and whether it came from a time-out.
#include <exception>
#include <memory>
#include <string>

namespace cuebolt {

// Identity of a named error. Compared by address: declare each once, as an inline
// constant next to the code that raises it.
struct ErrorId {
  const char* name;
};

// Errors that cancellation produces everywhere.
inline constexpr ErrorId ErrCanceled{"context canceled"};
inline constexpr ErrorId ErrDeadline{"context deadline exceeded"};

class Error : public std::exception {
 public:
  explicit Error(std::string text, int status = 0) : text_(std::move(text)), status_(status) {}
  Error(const ErrorId& id, std::string text, int status = 0)
      : text_(std::move(text)), status_(status), id_(&id) {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  int status() const { return status_; }
  const ErrorId* id() const { return id_; }
  bool is(const ErrorId& id) const { return id_ == &id; }
  bool timeout() const { return timeout_ || id_ == &ErrDeadline; }
  const std::exception_ptr& cause() const { return cause_; }

  Error& withCause(std::exception_ptr c) { cause_ = std::move(c); return *this; }
  Error& asTimeout(bool t = true) { timeout_ = t; return *this; }

 private:
  std::string text_;
  int status_ = 0;
  const ErrorId* id_ = nullptr;
  bool timeout_ = false;
  std::exception_ptr cause_;
};

// The text of any exception: an Error's user text, another exception's what().
std::string errorText(const std::exception& e);
std::string errorText(const std::exception_ptr& e);

// Whether an exception (or its cause chain) is the named error.
bool errorIs(const std::exception_ptr& e, const ErrorId& id);

// The text of the current stack, for logging internal faults.
std::string stackTrace();

}  // namespace cuebolt
