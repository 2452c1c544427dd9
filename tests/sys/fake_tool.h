#pragma once
// What the fake tool (fake_tool.cpp) asks of the system: fake_tool_posix.cpp and
// fake_tool_windows.cpp.
#include <string>
#include <vector>

namespace cuebolt::faketool {

// The path the tool was started by, less ".exe" on Windows: its files sit beside it
// under that name. Then its arguments, as UTF-8.
std::string self(int argc, char** argv);
std::vector<std::string> arguments(int argc, char** argv);
// "pid <pid> pgid <group> sid <session> fds <open descriptors>" (see sys_test_util.h
// for what the fields are on Windows).
std::string identity();
// Writes to standard output (1) or error (2).
void writeStd(int stream, const std::string& text);
void closeStdout();
// Tells a waiting test that this start is recorded.
void signalStart(const std::string& self);
// Waits to be killed; with ignoreInterrupt an interrupt does not end it either.
[[noreturn]] void hang(bool ignoreInterrupt);

}  // namespace cuebolt::faketool
