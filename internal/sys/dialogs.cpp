#include "sys/dialogs.h"

#include "base/text.h"

namespace cuebolt::sys {

std::vector<std::string> splitPicked(std::string_view out) {
  std::vector<std::string> paths;
  for (auto& line : split(out, '\n')) {
    std::string p = trimSpace(line);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

std::vector<std::string> powershellArgs(const std::string& script) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command",
          std::string(kPowershellPreamble) + script};
}

namespace {

// The dialogs' owner: an invisible top-most form, out of the taskbar, shown and
// activated first so that the dialog opens in front of every other window. The
// scripts hold no double quote, which the command line would have to escape.
constexpr std::string_view kOwnerForm =
    "$owner = New-Object System.Windows.Forms.Form; $owner.TopMost = $true; "
    "$owner.ShowInTaskbar = $false; $owner.Opacity = 0; "
    "$owner.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen; "
    "$owner.Show(); $owner.Activate(); ";

// Appended rather than added with +: GCC 12 warns wrongly (array bounds) on the
// moved temporary of `std::string(...) + "..."` in some unity batches.
std::string withOwnerForm(std::string_view script) {
  std::string s(kOwnerForm);
  s.append(script);
  return s;
}

}  // namespace

std::string pickFilesScript() {
  return withOwnerForm(
      "$d = New-Object System.Windows.Forms.OpenFileDialog; $d.Multiselect = $true; "
      "$d.Title = 'Cuebolt - chon file'; "
      "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) "
      "{ [Console]::Out.Write(($d.FileNames -join [char]10)) }; $owner.Close()");
}

std::string pickFolderScript() {
  return withOwnerForm(
      "$d = New-Object System.Windows.Forms.FolderBrowserDialog; $d.ShowNewFolderButton = $true; "
      "$d.Description = 'Cuebolt - chon thu muc'; "
      "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) "
      "{ [Console]::Out.Write($d.SelectedPath) }; $owner.Close()");
}

std::string withoutByteOrderMark(std::string out) {
  if (out.size() > 2 && startsWith(out, "\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

std::vector<std::string> explorerArgs(const std::string& path, bool isFolder) {
  if (isFolder) return {"explorer", path};
  return {"explorer", "/select,", path};
}

}  // namespace cuebolt::sys
