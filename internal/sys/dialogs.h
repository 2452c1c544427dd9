#pragma once
// Native file and folder pickers on this computer's desktop, and showing a file in
// the desktop's file manager. Linux: the pickers run zenity with an argument list;
// tests point BOLTCUE_TEST_PICKER at a stand-in program that takes the same
// arguments. Windows: Windows Forms dialogs shown by a PowerShell script, and
// Explorer.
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

// The picker's arguments after the program name (zenity).
std::vector<std::string> pickerArgs(bool folder);

// Paths of a picker's output: one per line, trimmed, empty lines dropped.
std::vector<std::string> splitPicked(std::string_view out);

// Runs a PowerShell script with the Windows Forms assembly loaded and UTF-8 output,
// its own windows shown but no console window, and returns its standard output
// (without a UTF-8 byte-order mark). When ctx ends first PowerShell is killed and
// ctx's error thrown; a PowerShell that cannot start or ends with a non-zero status
// throws Error (500). Windows only.
std::string powershell(const Context& ctx, const std::string& script);

// What every script of powershell() runs first: UTF-8 output, Windows Forms loaded.
inline constexpr std::string_view kPowershellPreamble =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Add-Type -AssemblyName System.Windows.Forms; ";

// The command line (program first) that runs a script with the preamble.
std::vector<std::string> powershellArgs(const std::string& script);

// The scripts of the Windows pickers: an open-file dialog with several files
// allowed, and a folder dialog with its button for a new folder; each writes the
// chosen paths (one per line) or nothing when cancelled, and is owned by an
// invisible top-most form so that it comes up in front of other windows.
std::string pickFilesScript();
std::string pickFolderScript();

// A program's output without the UTF-8 byte-order mark it may start with.
std::string withoutByteOrderMark(std::string out);

// Explorer's command line (program first) showing a path: a folder is opened, any
// other path (a file, or nothing there) is shown selected in its folder.
std::vector<std::string> explorerArgs(const std::string& path, bool isFolder);

// Shows a path in the file manager: a folder is opened, a file is shown selected in
// its folder. Linux: a path that does not exist shows the nearest folder above it
// (never a file it runs into); the file itself is never opened or run, the opener
// of last resort is only ever given a folder. Windows: Explorer with explorerArgs,
// not waited for. Only a failure to start anything is reported (Error, 500).
void reveal(const std::string& path);

// A file:// URI with every byte but unreserved ones and "/" percent-escaped, so it
// can stand inside any argument syntax of the D-Bus tools.
std::string fileURI(std::string_view absPath);

// The commands reveal() tries, in order, for an absolute path: the file manager's
// D-Bus interface through gdbus, then through dbus-send, then xdg-open on the folder.
std::vector<std::vector<std::string>> revealCommands(const std::string& absPath, bool isDir);

}  // namespace cuebolt::sys
