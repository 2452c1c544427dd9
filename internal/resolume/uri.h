#pragma once
// File addresses as Resolume's "open" call takes them.
#include <string>
#include <string_view>

namespace cuebolt::resolume {

// Percent-encodes every byte but A–Z a–z 0–9 - . _ ~ (upper-case hex digits; UTF-8
// byte by byte). Not to be confused with cuebolt::quote, the Go-%q style quoting.
std::string quote(std::string_view s);

// « C:\Media\Intro 1.mov » → « file:///C:/Media/Intro%201.mov »;
// « \\nas\media\a b.mov » → « file:////nas/media/a%20b.mov ». The drive component
// is kept as it is.
std::string fileUri(std::string_view path);

// The same address without any encoding: « file:///C:/Media/Intro 1.mov ». Some
// Resolume versions only take this form.
std::string fileUriPlain(std::string_view path);

}  // namespace cuebolt::resolume
