#pragma once
// A regular expression of the program's own (never outside text), compiled once:
// leftmost-first and greedy, over bytes, "^" and "$" at the ends of the whole text.
// RE2 on Linux; the standard library's ECMAScript engine on Windows, where Debian
// builds no RE2. Patterns keep to what both read the same way: no "\s" (list the
// spaces: the two engines' sets differ), ASCII classes, no look-around.
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cuebolt {

class Pattern {
 public:
  explicit Pattern(const std::string& re);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match in s (one that starts at s's start, when anchored): groups[0] is
  // the whole match, groups[1..] the capturing groups, as views into s (empty for a
  // group that took no part). Fills as many groups as given.
  bool find(std::string_view s, std::span<std::string_view> groups, bool anchored = false) const;
  // Whether the whole of s matches.
  bool fullMatch(std::string_view s) const;
  // Replaces every match, left to right and without overlap, with `with` (taken as
  // it is); whether anything was replaced.
  bool replaceAll(std::string& s, std::string_view with) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> re_;
};

}  // namespace cuebolt
