/*
 * Builds the status failure's message from code and body, keeping both for callers.
 */
#include "transfer/errors.h"

#include <fmt/format.h>

namespace cuebolt::transfer {

StatusError::StatusError(int code, std::string body)
    : Error(ErrStatus, fmt::format("máy gốc trả {}: {}", code, body)), code_(code), body_(std::move(body)) {}

}  // namespace cuebolt::transfer
