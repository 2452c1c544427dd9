/*
 * Runs the pickers as PowerShell scripts and parses what they print, and shows paths through
 * Explorer. Both pickers go through powershell(), which blocks until the dialog closes.
 */
#include <windows.h>

#include "base/error.h"
#include "base/text.h"
#include "sys/dialogs.h"
#include "sys/process.h"
#include "sys/wide.h"

namespace cuebolt::sys {

std::string powershell(const Context& ctx, const std::string& script) {
  SpawnOptions opt;
  opt.args = powershellArgs(script);
  // The dialogs live inside PowerShell: killing it takes them along.
  opt.grouping = Grouping::Same;
  opt.window = Window::NoConsole;
  Output res;
  try {
    res = runOutput(ctx, std::move(opt));
  } catch (const Error& e) {
    // Once ctx has ended, its error passes on unchanged, so the caller can tell a cancelled
    // request from a picker failure.
    if (ctx.done()) throw;
    throw Error("hộp chọn file lỗi: " + e.text(), 500);
  }
  if (!res.status.success()) throw Error("hộp chọn file lỗi: " + describe(res.status), 500);
  return withoutByteOrderMark(std::move(res.out));
}

// A cancelled dialog prints nothing, which splitPicked turns into an empty list.
std::vector<std::string> pickFiles(const Context& ctx) { return splitPicked(powershell(ctx, pickFilesScript())); }

std::string pickFolder(const Context& ctx) { return trimSpace(powershell(ctx, pickFolderScript())); }

void reveal(const std::string& path) {
  DWORD attrs = GetFileAttributesW(utf8ToUtf16(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too; without the first test a
  // missing path would count as a folder.
  bool isFolder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  SpawnOptions opt;
  opt.args = explorerArgs(path, isFolder);
  opt.grouping = Grouping::Same;
  try {
    spawn(opt).release();
  } catch (const Error& e) {
    throw Error("không mở được trình quản lý file: " + e.text(), 500);
  }
}

}  // namespace cuebolt::sys
