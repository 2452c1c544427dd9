#pragma once
// Plain facts about the host and two small changes to the running process.
#include <cstdint>
#include <string>
#include <string_view>

namespace cuebolt {
class Context;
}

namespace cuebolt::sys {

// The computer's name to show: the reported name through hostnameFrom.
std::string hostname();
// The computer's name exactly as the system reports it; "" when it cannot tell.
std::string reportedHostname();
// The name to show for a reported host name: a ".local" suffix (exact case, the
// mDNS domain) is dropped; an empty result becomes "May-cbt".
std::string hostnameFrom(std::string_view reported);

// Full path of the running executable with links resolved; the unresolved path
// when resolving fails; the first command-line argument when the system cannot
// tell at all.
std::string exe();

// Bytes available to this user on the file system holding path. A path that does
// not exist yet (a file about to be written) is answered for its nearest existing
// parent. A UNC path (\\host\share\…) is answered for the mount its share resolves
// to on Linux, directly on Windows. Throws Error "không đọc được dung lượng ổ" when no parent exists,
// ErrShareNotMounted for a share not mounted here, or the system's error.
uint64_t diskFree(const std::string& path);

// Hides a folder from the file manager: Windows sets its hidden attribute (when not
// set yet, keeping the others). Linux has no hidden attribute: names that begin with
// "." are hidden by convention, and the folders the node hides are named so already,
// so nothing is done. Never a failure.
void hideDir(const std::string& dir);

// Lowers the process to below normal priority. Linux: every thread to nice 10
// (threads started later inherit it; a thread already lower stays as it is).
// Windows: the process's priority class. Failures are ignored.
void lowerPriority();

// Raises the process's limit of open descriptors to the most the system allows it:
// every open page holds a connection, and a default limit of 1,024 would stop the
// server's own caps from ever being reached. Failures are ignored. Windows has no
// such limit on sockets: nothing to do.
void raiseOpenFileLimit();

// The value of an environment variable as UTF-8 text; "" when it is not set. (On
// Windows the C runtime's getenv gives the ANSI code page's text instead.)
std::string envVar(const char* name);

// True when BOLTCUE_QUIET is set to any non-empty value: loopback only, no
// discovery, no browser.
bool quiet();

// The launcher's pause between its looks for a running worker (250 ms); false when
// ctx ended first.
bool settle(const Context& ctx);

}  // namespace cuebolt::sys
