#pragma once
// Running a helper program from a test: an argument list, never a shell.
#include <string>
#include <vector>

namespace cuebolt::testsupport {

struct CommandResult {
  int exitCode = -1;   // -1 when it could not start or ended by a signal
  std::string output;  // standard output and error together
};

CommandResult runCommand(const std::vector<std::string>& argv);
// As runCommand; throws std::runtime_error with the command and its output when
// it does not exit with 0.
std::string mustRun(const std::vector<std::string>& argv);
// Whether prog is found on PATH (or is an executable path).
bool onPath(const std::string& prog);

}  // namespace cuebolt::testsupport
