#pragma once
#include <string>

#include "flags.h"

namespace cuebolt::app {

// The supervisor: keeps exactly one worker alive. Always ends with 0.
int runSupervisor(const std::string& dir, const Flags& f);
// The launcher: makes sure a service runs, then opens the user interface.
int runLauncher(const std::string& dir, const Flags& f);

}  // namespace cuebolt::app
