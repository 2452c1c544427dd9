#pragma once
// Text helpers the system's message formats need.
#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cuebolt {

// Double-quoted text with escapes for control and invalid bytes (printable
// Unicode is kept): how messages quote names and paths.
std::string quote(std::string_view s);

// Whether c is Unicode white space (the same set in every trim of the system).
bool isUnicodeSpace(char32_t c);
// Trims Unicode white space at both ends.
std::string trimSpace(std::string_view s);

// Durations as "1s", "1.5s", "5m0s", "2h0m0s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// An invalid byte gives U+FFFD and advances by one.
char32_t decodeUTF8(std::string_view s, size_t& i);
void appendUTF8(std::string& out, char32_t c);
bool validUTF8(std::string_view s);

// Whether a code point is a control character: C0 (NUL included), DEL or C1.
bool isControl(char32_t c);
// Whether the text holds a control character anywhere. Outside text that does is
// never a path, a name or a query value: a NUL would end the text the system opens
// before the text a check looked at.
bool hasControl(std::string_view s);
// The text without its control characters.
std::string stripControl(std::string_view s);

std::string toLowerASCII(std::string_view s);
bool iequalsASCII(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// A whole decimal integer with an optional sign; nothing for any other text.
std::optional<int64_t> parseInt(std::string_view s);

// Lowercase hexadecimal of bytes.
std::string hexEncode(const void* data, size_t n);

}  // namespace cuebolt
