#pragma once
// The node program's command line: flags with one or two dashes, values after "="
// or as the next argument (booleans only after "="), in the style users of the
// program's other builds know.
#include <optional>
#include <string>
#include <vector>

namespace cuebolt::app {

struct Flags {
  bool service = false;
  bool worker = false;
  bool headless = false;
  std::string dir;
  bool dirGiven = false;
  int port = 0;
  bool noUI = false;
  bool echo = false;
  bool version = false;
};

struct ParseResult {
  Flags flags;
  int exitCode = -1;     // >= 0: end the program with this code
  std::string output;    // what to print before ending (standard error)
};

ParseResult parseFlags(const std::vector<std::string>& args);
std::string usage();

// The port value: the flag, else BOLTCUE_PORT when it lies in 2..65534, else 0.
int portValue(int flagPort, const char* env);

}  // namespace cuebolt::app
