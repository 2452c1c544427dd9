/*
 * Runs Pattern's searches on RE2: the constructor compiles the expression once, and the const
 * methods only read the result.
 */
#include <re2/re2.h>

#include <vector>

#include "base/error.h"
#include "base/pattern.h"

namespace cuebolt {

struct Pattern::Compiled {
  RE2 re;
  explicit Compiled(const std::string& s) : re(s) {}
};

Pattern::Pattern(const std::string& re) : re_(std::make_unique<Compiled>(re)) {
  // RE2 reports a bad expression through ok() instead of throwing, so the check turns it into an
  // Error and no Pattern is left holding an unusable program.
  if (!re_->re.ok()) throw Error("bad pattern " + re + ": " + re_->re.error());
}

// Defined here, where Compiled is complete, because unique_ptr must see the whole type to delete
// it.
Pattern::~Pattern() = default;

bool Pattern::find(std::string_view s, std::span<std::string_view> groups, bool anchored) const {
  std::vector<re2::StringPiece> m(groups.size());
  if (!re_->re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(),
                     anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, m.data(), static_cast<int>(m.size())))
    return false;
  for (size_t i = 0; i < groups.size(); ++i)
    groups[i] = m[i].data() ? std::string_view(m[i].data(), m[i].size()) : std::string_view();
  return true;
}

bool Pattern::fullMatch(std::string_view s) const {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re_->re);
}

bool Pattern::replaceAll(std::string& s, std::string_view with) const {
  // RE2 reads "\1" in a rewrite as a group: escape the backslashes so `with` stays as it is.
  std::string rewrite;
  for (char c : with) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  return RE2::GlobalReplace(&s, re_->re, rewrite) > 0;
}

}  // namespace cuebolt
