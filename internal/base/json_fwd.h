#pragma once
// The JSON value types by name only. A header that just declares functions or
// members taking or returning Json/OJson includes this one; the .cpp that works
// with the values includes base/json.h (the reading and writing rules and the
// whole of nlohmann/json, which is slow to compile).
#include <nlohmann/json_fwd.hpp>

namespace cuebolt {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

}  // namespace cuebolt
