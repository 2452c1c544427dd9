#pragma once
#include <string>
#include <vector>

#include "flags.h"

namespace cuebolt::app {

// The supervisor: keeps exactly one worker alive. Always ends with 0.
int runSupervisor(const std::string& dir, const Flags& f);
// The launcher: makes sure a service runs, then opens the user interface.
int runLauncher(const std::string& dir, const Flags& f);

// The arguments a child of this program inherits: "--dir" and the folder when one
// was given on the command line, "--port" and the port value when it is not 0.
std::vector<std::string> passArgs(const Flags& f);

// The supervisor's guard sits one below it; the launcher's last-resort page port.
inline int basePort(int portValue) { return portValue != 0 ? portValue : 40404; }

}  // namespace cuebolt::app
