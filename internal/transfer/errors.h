#pragma once
// The errors of the transfer functions that callers tell apart.
#include <string>

#include "base/error.h"

namespace cuebolt::transfer {

// The origin's file changed since the job was made (the origin answered 409).
inline constexpr ErrorId ErrSourceChanged{"file gốc đã thay đổi"};

// An HTTP status of the origin that the download does not handle itself. Callers tell
// statuses apart by code(); the receiving item treats 403, 404 and 503 on their own.
inline constexpr ErrorId ErrStatus{"status"};

class StatusError : public Error {
 public:
  StatusError(int code, std::string body);
  int code() const { return code_; }
  // The first 512 bytes of the answer's body, as they came.
  const std::string& body() const { return body_; }

 private:
  int code_;
  std::string body_;
};

}  // namespace cuebolt::transfer
