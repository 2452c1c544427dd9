#pragma once
// Picture headers (PNG, JPEG, GIF): format and dimensions, from the start of the
// file only.
#include "media/info.h"
#include "media/reader.h"

namespace cuebolt::media {

// Recognises the format by content and reads its dimensions from at most the first
// 4 MiB; throws Error when the header cannot be decoded.
Info probePicture(Reader& f);

}  // namespace cuebolt::media
