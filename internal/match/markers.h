#pragma once
// The markers a clip's name carries besides its title, found by plain scanning:
// each reads like the leftmost-first, greedy pattern in its comment, over bytes.
// "Spaces" are space, tab, line feed, form feed and carriage return; digits are ASCII.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cuebolt::match {

// ^spaces*(\d+([.,]\d+)*)([.,spaces_-]+|$): the leading number (its text in `digits`)
// and where what follows it starts.
bool leadingNumber(std::string_view s, std::string_view& digits, size_t& end);

// Each replaces every marker, left to right and without overlap, with one space, the
// separators around it included; whether anything was replaced. A separator a marker
// took is not there for the next one, so callers repeat until nothing changes.
//   versions: (^|[spaces_-.()[]])(v|ver|version|rev)space?\d{1,4}[a-z]?($|[spaces_-.()[]])
//   noise:    (^|[spaces_-.()[]])(final|new|moi|update|updated|upd|fix|fixed|copy|ban sao)($|[same])
//   copies:   \(spaces*\d{1,3}spaces*\)
//   dates:    (^|[spaces_-.])(\d{8}|\d{6}|\d{4}[-_.]\d{2}[-_.]\d{2})($|[spaces_-.])
bool eraseVersions(std::string& s);
bool eraseNoise(std::string& s);
bool eraseCopyCounts(std::string& s);
bool eraseDates(std::string& s);

// Where a received file's stamp starts, when s ends with one:
//   spaces+\d{1,2}.\d{1,2}.\d{4}spaces+\d{1,2}h\d{1,2}p(spaces*\(\d{1,3}\))?$
std::optional<size_t> stampStart(std::string_view s);

}  // namespace cuebolt::match
