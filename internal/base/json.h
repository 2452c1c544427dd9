#pragma once
// JSON reading and writing with the rules peers and stored files rely on.
//
// Writing: records use OJson (keys in insertion order, the order the record lists
// them); objects made on the spot use Json (keys sorted). dumpJSON escapes "<", ">"
// and "&" inside strings and replaces invalid UTF-8 instead of failing.
//
// Reading (field()): an unknown key is ignored, a missing key keeps the default, a
// value of the wrong type is an error, null leaves a scalar as it is and clears a
// list, a map or an optional; an object read into a map merges key by key, and a
// value read into an absent optional makes it present first.
//
// Records that list their fields (base/fields.h) get their reading and writing from
// the templates at the end of this file.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json_fwd.h"

namespace cuebolt {

std::string dumpJSON(const Json& j);
std::string dumpJSON(const OJson& j);
// Pretty form with two-space indentation (configuration file).
std::string dumpJSONIndent(const OJson& j);

// Parses text; throws Error(text, 400) when it is not JSON.
Json parseJSON(std::string_view text, const std::string& errText = "sai định dạng");

// Reading text from outside with a bound on what it may cost. A document of the
// whole text can take twenty or more times the text's size in memory (every small
// value is a node of its own), so these readers build values through the parser's
// event interface and count an estimate of the memory each value takes. Over
// `maxCost` they stop at once and throw Error(ErrJSONTooLarge, "nội dung quá lớn",
// 413); text that is not JSON throws Error(errText, 400), never the library's own
// message (it quotes the text). As with a streaming decoder, only the first value
// counts and bytes after it are not examined. Nesting deeper than 64 is refused as
// too large.
inline constexpr ErrorId ErrJSONTooLarge{"json too large"};
Json parseJSONBounded(std::string_view text, size_t maxCost, const std::string& errText = "sai định dạng");
// For a text that is a JSON list: hands each element to fn as soon as it is read and
// then lets it go, so only one element is held as a document at a time. `maxCost`
// counts every element read (callers keep what they take from them);
// over `maxElements` elements is too large as well. Text that is JSON but no list
// throws Error(errText, 400). What fn throws passes through.
void eachJSONElement(std::string_view text, size_t maxCost, size_t maxElements, const std::function<void(Json&)>& fn,
                     const std::string& errText = "sai định dạng");

// Loose reading of documents whose shape is not ours to trust (another program's
// replies): the member key of obj, or null when obj is not an object or lacks it.
const Json& memberOf(const Json& obj, const char* key);
// A whole number sent either as a JSON integer or as its decimal text ("42"); 0 for
// anything else, for a number beyond int64 and for text with other characters.
int64_t decimalOf(const Json& v);

namespace jsonread {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// A span of time is written as its whole count of its own unit.
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

[[noreturn]] void wrongType(const char* key);

template <class T>
void readValue(const Json& v, T& out, const char* key);

template <class T>
void readInto(const Json& v, T& out, const char* key) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) wrongType(key);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // A number that does not fit the field is as wrong as a text would be.
    if (!v.is_number()) wrongType(key);
    if (v.is_number_float()) {
      // The field holds exactly [-2^digits, 2^digits) when signed and [0, 2^digits)
      // when not; both bounds are powers of two a double holds exactly, so the test
      // is exact. A conversion outside them would be undefined.
      const double d = v.get<double>();
      const double top = std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double bottom = std::is_signed_v<T> ? -top : 0.0;
      if (!(d >= bottom && d < top)) wrongType(key);
      const T whole = static_cast<T>(d);
      if (static_cast<double>(whole) != d) wrongType(key);
      out = whole;
    } else if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) wrongType(key);
      out = static_cast<T>(u);
    } else {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) wrongType(key);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          wrongType(key);
      }
      out = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) wrongType(key);
    const double d = v.get<double>();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) wrongType(key);
    }
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) wrongType(key);
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) wrongType(key);
    T fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type x{};
      readValue(e, x, key);
      fresh.push_back(std::move(x));
    }
    out = std::move(fresh);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) wrongType(key);
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto& slot = out[it.key()];
      readValue(it.value(), slot, key);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    readInto(v, *out, key);
  } else if constexpr (IsDuration<T>::value) {
    typename T::rep count{};
    readInto(v, count, key);
    out = T(count);
  } else {
    // A record: it provides `void fromJSON(const Json&, T&)` found by lookup.
    if (!v.is_object()) wrongType(key);
    fromJSON(v, out);
  }
}

// A whole number, saturated to T's range (Num::Saturate); v is not null.
template <class T>
void readSaturating(const Json& v, T& out, const char* key) {
  int64_t n = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    n = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    // Only whole numbers inside the 64-bit range convert; the conversion of any
    // other is undefined, so it is refused before it is made.
    const double d = v.get<double>();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) wrongType(key);
    n = static_cast<int64_t>(d);
  } else {
    wrongType(key);
  }
  if constexpr (sizeof(T) < sizeof(int64_t)) {
    if (n > std::numeric_limits<T>::max()) n = std::numeric_limits<T>::max();
    if (n < std::numeric_limits<T>::min()) n = std::numeric_limits<T>::min();
  }
  out = static_cast<T>(n);
}

template <class T>
void readValue(const Json& v, T& out, const char* key) {
  if (v.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    if constexpr (IsOptional<T>::value) out.reset();
    return;
  }
  readInto(v, out, key);
}

}  // namespace jsonread

// Reads key of object j into out by the rules above. j that is not an object is
// treated as empty.
template <class T>
void field(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  jsonread::readValue(*it, out, key);
}

// Reads a whole value (list, map, record) by the same rules.
template <class T>
void readJSONValue(const Json& j, T& out) {
  jsonread::readValue(j, out, "");
}

inline OJson toOJson(const std::string& s) { return s; }
template <class T>
OJson toOJson(const std::vector<T>& v);
template <class T>
OJson toOJson(const std::map<std::string, T>& m);

template <class T>
OJson toOJsonAny(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return OJson(v);
  } else if constexpr (std::is_same_v<T, OJson>) {
    return v;
  } else if constexpr (std::is_same_v<T, Json>) {
    return OJson::parse(v.dump());
  } else if constexpr (jsonread::IsOptional<T>::value) {
    return v ? toOJsonAny(*v) : OJson(nullptr);
  } else if constexpr (jsonread::IsDuration<T>::value) {
    return OJson(v.count());
  } else {
    return toOJson(v);
  }
}

// A list is written as [] even when empty; use listOrNull where null is wanted.
template <class T>
OJson toOJson(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(toOJsonAny(e));
  return a;
}
template <class T>
OJson listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return toOJson(v);
}
template <class T>
OJson toOJson(const std::map<std::string, T>& m) {
  OJson o = OJson::object();
  for (const auto& [k, e] : m) o[k] = toOJsonAny(e);
  return o;
}

// Writing helpers for records with omit-when-empty keys.
template <class T>
void putOmit(OJson& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = toOJson(v);
  }
}

// ---- records with a field list (base/fields.h) ----

namespace jsonfields {

// What IfEmpty looks at; a record is never empty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (jsonread::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (jsonread::IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class R, class T>
void read(const Json& j, R& out, const Field<R, T>& f) {
  auto it = j.find(f.key);
  if (it == j.end()) return;
  T& v = out.*f.member;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (f.num == Num::Saturate) {
      if (!it->is_null()) jsonread::readSaturating(*it, v, f.key);
      return;
    }
  }
  jsonread::readValue(*it, v, f.key);
}

template <class R, class T>
void write(OJson& j, const R& in, const Field<R, T>& f) {
  const T& v = in.*f.member;
  if (f.ifEmpty != IfEmpty::Write && isEmpty(v)) {
    if (f.ifEmpty == IfEmpty::Null) j[f.key] = nullptr;
    return;
  }
  j[f.key] = toOJsonAny(v);
}

}  // namespace jsonfields

template <Fielded R>
void fromJSON(const Json& j, R& out) {
  if (j.is_null()) return;
  if (!j.is_object()) jsonread::wrongType("");
  std::apply([&](const auto&... f) { (jsonfields::read(j, out, f), ...); }, R::kFields);
}

template <Fielded R>
OJson toOJson(const R& v) {
  OJson j = OJson::object();
  std::apply([&](const auto&... f) { (jsonfields::write(j, v, f), ...); }, R::kFields);
  return j;
}


}  // namespace cuebolt
