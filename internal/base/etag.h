#pragma once
// Entity tags (`"abc"`, weak `W/"abc"`) against the lists conditional requests
// carry.
#include <string>
#include <string_view>

#include "base/http.h"

namespace cuebolt::http {

// `tag` is the representation's own, empty when it has none (then only "*"
// matches). A list is read up to its first fault.
// Weak comparison (If-None-Match): the quoted parts are equal, weak or not.
bool etagMatchWeak(std::string_view list, std::string_view tag);
// Strong comparison (If-Match, If-Range): neither is weak and the parts are equal.
bool etagMatchStrong(std::string_view list, std::string_view tag);
// The weak form of a tag (unchanged when weak already).
std::string weakETag(std::string_view tag);
// Every value of a list header, as one list.
std::string listHeader(const Headers& h, std::string_view name);

}  // namespace cuebolt::http
