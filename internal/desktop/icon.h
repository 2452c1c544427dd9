#pragma once
// The window's icon, at every size a desktop asks for.
typedef struct _GtkWindow GtkWindow;

namespace cuebolt::desktop {

// The sizes given, in pixels (square).
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

void setWindowIcon(GtkWindow* w);

}  // namespace cuebolt::desktop
