#pragma once
// Text at the Windows API. The program keeps all text, paths included, in UTF-8;
// Windows' wide ("W") functions take UTF-16. Every crossing between the two goes
// through these functions. They are plain code with no system call, so they behave
// the same on every platform and are tested on all of them.
#include <filesystem>
#include <string>
#include <string_view>

namespace cuebolt::sys {

// UTF-8 to UTF-16 code units (one wchar_t each, as Windows' wide strings hold them).
// A byte that starts no valid sequence (a stray continuation, an overlong form, an
// encoded surrogate, a value above U+10FFFF) becomes U+FFFD.
std::wstring utf8ToUtf16(std::string_view utf8);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::wstring_view utf16);

// A path from UTF-8 text. A std::filesystem::path built from plain char text reads it
// in the system's ANSI code page on Windows, which mangles every name outside it.
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The UTF-8 text of a path.
std::string utf8FromPath(const std::filesystem::path& p);

}  // namespace cuebolt::sys
