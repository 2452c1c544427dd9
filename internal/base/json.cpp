#include "base/json.h"

namespace cuebolt {
namespace {

// "<", ">" and "&" cannot stand outside strings in JSON, so escaping them across
// the whole text touches only string contents.
std::string escapeHTML(std::string s) {
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string dumpJSON(const Json& j) {
  return escapeHTML(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string dumpJSON(const OJson& j) {
  return escapeHTML(j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

std::string dumpJSONIndent(const OJson& j) {
  return escapeHTML(j.dump(2, ' ', false, OJson::error_handler_t::replace));
}

Json parseJSON(std::string_view text, const std::string& errText) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    throw Error(errText, 400);
  }
}

namespace jsonread {
void wrongType(const char* key) {
  // Callers that answer a plain "sai định dạng" replace this text; the settings
  // route shows it after its own prefix.
  throw Error(std::string("sai kiểu dữ liệu ở khóa \"") + (key ? key : "") + "\"", 400);
}
}  // namespace jsonread

}  // namespace cuebolt
