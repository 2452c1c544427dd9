#pragma once
// The native dialogs the page asks for. Both are modal to the window that owns them
// and run on its thread; a cancel, a failure or a choice that is not a local file
// gives nothing.
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace cuebolt::desktop {

inline constexpr const char* kFilesTitle = "Cuebolt — chọn file";
inline constexpr const char* kFolderTitle = "Cuebolt — chọn thư mục";

// Full paths of the chosen files (as the file system names them), in the dialog's order.
std::vector<std::string> pickFiles(GtkWindow* owner);

// The chosen folder's full path; empty when none.
std::string pickFolder(GtkWindow* owner);

}  // namespace cuebolt::desktop
