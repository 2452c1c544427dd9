/*
 * Gives the fake tool its process identity, raw output, start signal and endless wait through
 * plain system calls, where identity() must run before the tool opens files if its descriptor list
 * is to show what was inherited.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fake_tool.h"

namespace cuebolt::faketool {

namespace {

std::string openFds() {
  std::string list;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The descriptor of this listing itself was not inherited.
    if (std::atoi(e->d_name) == ::dirfd(d)) continue;
    list += (list.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(d);
  return list;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // An error ends the output silently; a short write continues from off.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string self(int, char** argv) { return argv[0]; }

std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::string identity() {
  // Taken before the tool opens anything of its own.
  std::ostringstream s;
  s << "pid " << ::getpid() << " pgid " << ::getpgrp() << " sid " << ::getsid(0) << " fds " << openFds();
  return s.str();
}

void writeStd(int stream, const std::string& text) { writeAll(stream, text); }

void closeStdout() { ::close(1); }

void signalStart(const std::string& self) {
  if (::access((self + ".fifo").c_str(), F_OK) != 0) return;
  // This open blocks until the test opens the reading end, hence the check that a FIFO exists at
  // all.
  int f = ::open((self + ".fifo").c_str(), O_WRONLY | O_CLOEXEC);
  if (f >= 0) {
    writeAll(f, "1");
    ::close(f);
  }
}

void hang(bool ignoreInterrupt) {
  if (ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
  // pause() returns after a handled signal, so it has to be repeated.
  for (;;) ::pause();
}

}  // namespace cuebolt::faketool
