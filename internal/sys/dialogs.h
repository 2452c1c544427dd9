#pragma once
// Native file and folder pickers on this computer's desktop, and showing a file in
// the desktop's file manager. The pickers run zenity with an argument list; tests
// point BOLTCUE_TEST_PICKER at a stand-in program that takes the same arguments.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace cuebolt::sys {

// Shows a dialog for several files and blocks until it closes; the chosen full paths
// in the dialog's order, none when cancelled. When ctx ends first the dialog is
// killed and ctx's error thrown. A missing or failing picker throws Error (500).
std::vector<std::string> pickFiles(const Context& ctx);

// As pickFiles, for one folder; "" when cancelled.
std::string pickFolder(const Context& ctx);

// The picker's arguments after the program name.
std::vector<std::string> pickerArgs(bool folder);

// Paths of a picker's output: one per line, trimmed, empty lines dropped.
std::vector<std::string> splitPicked(std::string_view out);

// Shows a path in the file manager: a folder is opened, a file is shown selected in
// its folder, and a path that does not exist shows the nearest folder above it
// (never a file it runs into). The file itself is never opened or run: the opener
// of last resort is only ever given a folder. Only a failure to start anything is
// reported (Error, 500).
void reveal(const std::string& path);

// A file:// URI with every byte but unreserved ones and "/" percent-escaped, so it
// can stand inside any argument syntax of the D-Bus tools.
std::string fileURI(std::string_view absPath);

// The commands reveal() tries, in order, for an absolute path: the file manager's
// D-Bus interface through gdbus, then through dbus-send, then xdg-open on the folder.
std::vector<std::vector<std::string>> revealCommands(const std::string& absPath, bool isDir);

}  // namespace cuebolt::sys
