/*
 * Turns a presence record into JSON text and back, giving an empty result instead of an exception
 * for input that cannot be read.
 */
#include "netx/announce.h"

#include "base/json.h"

namespace cuebolt::netx {

std::string encodeAnnounce(const Announce& a) { return dumpJSON(toOJson(a)); }

std::optional<Announce> decodeAnnounce(std::string_view data) {
  try {
    Json j = parseJSON(data);
    // JSON null passes as well as an object; arrays, strings and numbers end here.
    if (!j.is_object() && !j.is_null()) return std::nullopt;
    Announce a;
    fromJSON(j, a);
    return a;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace cuebolt::netx
