/*
 * Does Pattern's work with std::regex: the constructor compiles the expression as ECMAScript, and
 * the const methods run it over iterators into the caller's text.
 */
#include <regex>

#include "base/error.h"
#include "base/pattern.h"

namespace cuebolt {

struct Pattern::Compiled {
  std::regex re;
};

Pattern::Pattern(const std::string& re) {
  try {
    re_ = std::make_unique<Compiled>(Compiled{std::regex(re, std::regex::ECMAScript)});
  } catch (const std::regex_error& e) {
    throw Error("bad pattern " + re + ": " + e.what());
  }
}

Pattern::~Pattern() = default;

bool Pattern::find(std::string_view s, std::span<std::string_view> groups, bool anchored) const {
  std::match_results<std::string_view::const_iterator> m;
  // match_continuous accepts only a match that begins at s.begin(); the default flag lets the
  // search move on through the text.
  auto flags = anchored ? std::regex_constants::match_continuous : std::regex_constants::match_default;
  if (!std::regex_search(s.begin(), s.end(), m, re_->re, flags)) return false;
  for (size_t i = 0; i < groups.size(); ++i)
    groups[i] = i < m.size() && m[i].matched
                    ? s.substr(static_cast<size_t>(m[i].first - s.begin()), static_cast<size_t>(m[i].length()))
                    : std::string_view();
  return true;
}

bool Pattern::fullMatch(std::string_view s) const { return std::regex_match(s.begin(), s.end(), re_->re); }

// Builds the result in out, since the iterator still reads s until the loop ends. With "[0-9]+"
// and "#", "a1b22" becomes "a#b#". Appending `with` directly keeps a "$&" in it literal, which
// regex_replace would expand.
bool Pattern::replaceAll(std::string& s, std::string_view with) const {
  std::string out;
  bool any = false;
  auto from = s.cbegin();
  for (std::sregex_iterator it(s.cbegin(), s.cend(), re_->re), end; it != end; ++it) {
    any = true;
    out.append(from, (*it)[0].first);
    out.append(with);
    from = (*it)[0].second;
  }
  if (!any) return false;
  out.append(from, s.cend());
  s = std::move(out);
  return true;
}

}  // namespace cuebolt
