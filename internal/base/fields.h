#pragma once
// A record's JSON form, written once: the record lists its fields in `kFields`,
// each a wire key, a member and how it is written, and reading and writing both
// follow that list.
//
//   struct NodeRef {
//     std::string id;
//     int64_t port = 0;
//     static constexpr auto kFields = std::tuple{
//         field("id", &NodeRef::id),
//         field("port", &NodeRef::port, IfEmpty::Omit),
//     };
//   };
//
// Writing (toOJson) puts the keys in the list's order. A field marked IfEmpty::Omit
// is left out when false, zero, empty or an absent optional; IfEmpty::Null writes
// an empty list as null; every other field is always written (an absent optional as
// null). Reading (fromJSON) takes the keys by the rules of base/json.h: unknown keys
// are ignored, a missing key keeps the field, a wrong type throws, null clears a
// list, a map or an optional and leaves anything else as it is; null in place of
// the whole record reads as {}, any other value that is no object throws. A member
// left out of the list is neither read nor written.
//
// A record with a list gets both functions from the templates below; a record whose
// form the list cannot say keeps hand-written ones beside it. This header is light
// (records' headers include it); the templates are defined in base/json.h, which
// every file that reads or writes JSON includes.
#include <cstdint>
#include <tuple>

#include "base/json_fwd.h"

namespace cuebolt {

// What is written for a field whose value is empty.
enum class IfEmpty : uint8_t {
  Write,  // the value as it is: "", 0, false, [], {}, null for an absent optional
  Omit,   // nothing: the key is left out
  Null,   // null (lists whose empty form on the wire is null)
};

// How a whole number is read.
enum class Num : uint8_t {
  Exact,     // a value the member cannot hold is of the wrong type
  Saturate,  // a value beyond the member's range becomes its nearest bound, so that a
             // range check later sees it as too large instead of wrapped into range
};

template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
  IfEmpty ifEmpty = IfEmpty::Write;
  Num num = Num::Exact;
};

namespace jsonfields {
template <class R, class T>
constexpr void setOption(Field<R, T>& f, IfEmpty o) {
  f.ifEmpty = o;
}
template <class R, class T>
constexpr void setOption(Field<R, T>& f, Num o) {
  f.num = o;
}
}  // namespace jsonfields

// One entry of a list: the wire key, the member, and any of IfEmpty and Num.
template <class R, class T, class... Options>
constexpr Field<R, T> field(const char* key, T R::*member, Options... options) {
  Field<R, T> f{key, member};
  (jsonfields::setOption(f, options), ...);
  return f;
}

template <class R>
concept Fielded = requires { R::kFields; };

template <Fielded R>
void fromJSON(const Json& j, R& out);
template <Fielded R>
OJson toOJson(const R& v);

}  // namespace cuebolt
