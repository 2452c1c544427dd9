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

const Json& memberOf(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

int64_t decimalOf(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return v.get<int64_t>();
  }
  if (!v.is_string()) return 0;
  const auto& s = v.get_ref<const std::string&>();
  try {
    size_t used = 0;
    long long n = std::stoll(s, &used, 10);
    return used == s.size() ? n : 0;
  } catch (...) {
    return 0;  // empty, not a number, or out of range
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
