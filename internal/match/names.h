#pragma once
// Name folding and file-name parsing: the pure string logic by which media file
// names are compared with the clips of a composition.
//
// Crews name media after the song and the clip they belong to, usually with a song
// number and a clip number in front ("30.1 Intro.mov"), often with Vietnamese
// diacritics, version words, copy counters and dates; the node appends a date-time
// stamp ("Intro 05.03.2026 09h07p.mov") to files it receives. Words used here:
//   stem    the name without its extension;
//   prefix  the normalised leading number of a stem ("30.1");
//   song    the first part of a prefix ("30");
//   rest    what follows the prefix in the stem.
// Paths come from this machine, from other nodes and from Resolume, so the path
// functions take both "/" and "\" as separators (stem alone looks only for "/").
//
// Every function is pure, never fails, and may run in any number of threads: the
// tables and patterns are built once, on first use, and only read afterwards.
#include <string>
#include <string_view>
#include <utility>

namespace cuebolt::match {

// Whether the file counts as a finished media file, by its name alone: not hidden,
// not an Office lock file, not a partial download, and a media extension.
bool isMedia(std::string_view path);
// The last path component ("\" read as "/", trailing "/" ignored).
std::string baseName(std::string_view path);
// The base name of the parent folder, or the empty text.
std::string dirName(std::string_view path);
// The name without its extension: at most 6 bytes with the dot, no space, and not
// digits alone ("Song 1.5" keeps its ".5").
std::string stem(std::string_view name);
// (number prefix, rest) of a stem; the prefix is empty when the stem has none.
std::pair<std::string, std::string> split(std::string_view stem);
// Canonical dotted number: "," read as ".", leading zeros of each part dropped.
std::string normPrefix(std::string_view text);
// Whether the text is a dotted number.
bool looksLikePrefix(std::string_view text);
// The number prefix of the file's base name.
std::string prefixOf(std::string_view path);
// The song of a prefix: the part before the first ".".
std::string song(std::string_view prefix);
// Whether the prefix belongs to the (non-empty) song: "30.1" to "30", not "300.1".
bool inSong(std::string_view prefix, std::string_view song);
// The song number a folder name begins with; empty for none, for a year or id
// (more than three digits) and for a date.
std::string songOfFolder(std::string_view folder);
// The song of the file's parent folder, or the empty text.
std::string folderSong(std::string_view path);
// Sort order of prefixes: -1, 0 or 1; part by part as numbers, fewer parts first,
// empty prefixes last.
int comparePrefix(std::string_view a, std::string_view b);
// The one comparison form of names: lower case, no diacritics.
std::string fold(std::string_view text);
// Compact key of a name rest (only a-z and 0-9) without version markers, noise
// words, copy counters and dates.
std::string normRest(std::string_view rest);
// Dice coefficient over adjacent byte pairs of two keys, from 0 to 1.
double similarity(std::string_view a, std::string_view b);
// The stem without the node's trailing date-time stamps (at most three).
std::string stripStamp(std::string_view stem);
// Whether two names name the same file: equal folded stems without stamps and
// equal extensions ignoring case.
bool sameName(std::string_view a, std::string_view b);
// The one equality key of paths: "file://" dropped, "\" read as "/", repeated "/"
// collapsed, folded.
std::string pathKey(std::string_view path);

}  // namespace cuebolt::match
