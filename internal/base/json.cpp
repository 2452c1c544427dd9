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

namespace {

// Builds values from the parser's events while counting what they cost. The costs
// are rough upper estimates of the allocator's share for each kind of value (a value
// slot, a string's heap buffer, an object member's tree node with its key); they
// only need to grow with the memory really taken.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  static constexpr size_t kValueCost = 32;
  static constexpr size_t kStringCost = 80;
  static constexpr size_t kContainerCost = 64;
  static constexpr size_t kMemberCost = 96;
  static constexpr size_t kMaxDepth = 64;

  // With `each`, the top value must be a list whose elements go to `each` one by one.
  BoundedBuilder(size_t maxCost, size_t maxElements, const std::function<void(Json&)>* each)
      : maxCost_(maxCost), maxElements_(maxElements), each_(each) {}

  bool null() { return put(nullptr, kValueCost); }
  bool boolean(bool v) { return put(v, kValueCost); }
  bool number_integer(number_integer_t v) { return put(v, kValueCost); }
  bool number_unsigned(number_unsigned_t v) { return put(v, kValueCost); }
  bool number_float(number_float_t v, const string_t&) { return put(v, kValueCost); }
  bool string(string_t& v) {
    // A string value lives on the heap of its own, even when empty.
    const size_t cost = kStringCost + v.size();
    return put(std::move(v), cost);
  }
  bool binary(binary_t&) { return fail(false); }  // never produced by a text parser
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (!charge(kMemberCost + k.size())) return false;
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(false); }

  Json& root() { return root_; }
  bool tooLarge() const { return tooLarge_; }
  bool notAList() const { return notAList_; }

 private:
  bool fail(bool tooLarge) {
    tooLarge_ = tooLarge;
    return false;
  }
  bool charge(size_t cost) {
    cost_ += cost;
    return cost_ <= maxCost_ || fail(true);
  }
  // Where the next value goes: the top value, the list being read, or the member
  // whose key came last.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back();
    if (top->is_array()) return &top->emplace_back();
    return member_;
  }
  bool put(Json&& v, size_t cost) {
    if (!charge(cost)) return false;
    if (each_ && stack_.empty()) return notList();
    *slot() = std::move(v);
    return handOn();
  }
  bool open(Json::value_t kind) {
    if (!charge(kContainerCost)) return false;
    if (stack_.size() >= kMaxDepth) return fail(true);
    if (each_ && stack_.empty() && kind != Json::value_t::array) return notList();
    Json* v = slot();
    *v = Json(kind);
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return handOn();
  }
  // An element of the top list is complete when only the list is open: it goes to
  // the caller and is let go.
  bool handOn() {
    if (!each_ || stack_.size() != 1) return true;
    auto& list = root_.get_ref<Json::array_t&>();
    if (list.empty()) return true;
    if (++elements_ > maxElements_) return fail(true);
    (*each_)(list.back());
    list.pop_back();
    return true;
  }
  bool notList() {
    notAList_ = true;
    return false;
  }

  const size_t maxCost_;
  const size_t maxElements_;
  const std::function<void(Json&)>* each_;
  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  size_t cost_ = 0;
  size_t elements_ = 0;
  bool tooLarge_ = false;
  bool notAList_ = false;
};

void runBounded(std::string_view text, BoundedBuilder& b, const std::string& errText) {
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception&) {
    ok = false;  // the library's text quotes the input: never passed on
  }
  if (ok) return;
  if (b.tooLarge()) throw Error(ErrJSONTooLarge, "nội dung quá lớn", 413);
  throw Error(errText, 400);
}

}  // namespace

Json parseJSONBounded(std::string_view text, size_t maxCost, const std::string& errText) {
  BoundedBuilder b(maxCost, 0, nullptr);
  runBounded(text, b, errText);
  return std::move(b.root());
}

void eachJSONElement(std::string_view text, size_t maxCost, size_t maxElements, const std::function<void(Json&)>& fn,
                     const std::string& errText) {
  BoundedBuilder b(maxCost, maxElements, &fn);
  runBounded(text, b, errText);
}

const Json& memberOf(const Json& obj, const char* key) {
  static const Json kNone;
  if (!obj.is_object()) return kNone;
  auto it = obj.find(key);
  return it == obj.end() ? kNone : *it;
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
