#include "base/etag.h"

#include <optional>

#include "base/text.h"

namespace cuebolt::http {

namespace {

struct ETagRef {
  bool weak = false;
  bool star = false;
  std::string_view opaque;  // with its quotes
};

// Calls f for each tag of a list until the list ends or stops making sense.
template <class F>
void eachETag(std::string_view s, F&& f) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i == n) return;
    ETagRef t;
    if (s[i] == '*') {
      t.star = true;
      ++i;
    } else {
      if (s.compare(i, 2, "W/") == 0) {
        t.weak = true;
        i += 2;
      }
      if (i >= n || s[i] != '"') return;
      const size_t close = s.find('"', i + 1);
      if (close == std::string_view::npos) return;
      t.opaque = s.substr(i, close - i + 1);
      i = close + 1;
    }
    f(t);
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < n && s[i] != ',') return;
  }
}

std::optional<ETagRef> ownETag(std::string_view tag) {
  std::optional<ETagRef> out;
  eachETag(tag, [&](const ETagRef& t) {
    if (!out && !t.star) out = t;
  });
  return out;
}

}  // namespace

bool etagMatchWeak(std::string_view list, std::string_view tag) {
  const auto own = ownETag(tag);
  bool hit = false;
  eachETag(list, [&](const ETagRef& t) { hit = hit || t.star || (own && t.opaque == own->opaque); });
  return hit;
}

bool etagMatchStrong(std::string_view list, std::string_view tag) {
  const auto own = ownETag(tag);
  bool hit = false;
  eachETag(list, [&](const ETagRef& t) {
    hit = hit || t.star || (own && !own->weak && !t.weak && t.opaque == own->opaque);
  });
  return hit;
}

std::string weakETag(std::string_view tag) {
  if (startsWith(tag, "W/")) return std::string(tag);
  return "W/" + std::string(tag);
}

std::string listHeader(const Headers& h, std::string_view name) { return join(h.values(name), ", "); }

}  // namespace cuebolt::http
