#pragma once
// The media probe: reads only container headers (QuickTime/MP4 boxes, WAVE and AIFF
// chunks, picture headers), never media data, so a file's size and the place of
// its movie header do not matter. Free of shared state beyond read-only tables.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "media/info.h"

namespace cuebolt::media {

// The structure of the container cannot be walked (a damaged file, or one still
// being written with its movie header at the end).
inline constexpr ErrorId ErrBadStructure{"không đọc được cấu trúc file"};

// Probes a file by its extension. Throws Error when the file cannot be opened or
// read, when a picture header cannot be decoded, and ErrBadStructure; a file type
// the probe does not read gives an empty Info.
Info probe(const std::string& path);

// Whether a failing probe of this file type means a damaged or unfinished file.
bool checkable(std::string_view path);

// Whether the file is DXV video in a ".mov" container, and a short description of
// what it is ("DXV .mov", "H.264 .mov", "âm thanh .wav", ".png").
std::pair<bool, std::string> isDxvMov(const std::string& path);

}  // namespace cuebolt::media
