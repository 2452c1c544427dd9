#pragma once
// What the harness asks of the system beneath it, one implementation per platform
// (harness_posix.cpp, harness_windows.cpp).

#include <string>

namespace cuebolt::test::os {

// Whether a TCP port on 127.0.0.1 can be bound now.
bool portFree(int port);
// Takes the ports first .. first+count-1 from every other test process on the
// machine for the life of this one; false when another holds one of them.
bool lockPorts(int first, int count);
// The lowest port the system hands out to sockets bound to port 0; 0 when unknown.
int ephemeralLow();

// The program this build made (harness.cpp, which the build tells its path).
std::string thisProgram();

}  // namespace cuebolt::test::os
