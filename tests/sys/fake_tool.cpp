// A stand-in for an outside program. Started as P (usually a symlink named like the
// program it replaces), it reads optional files beside P:
//   P.out   written to standard output, then standard output is closed
//   P.err   written to standard error
//   P.exit  the exit code (default 0)
//   P.seq   exit codes for successive starts, one per line, each used once; a
//           line may name a file after the code, created before exiting
//   P.hang  when present, it waits to be killed instead of ending; when it holds
//           "ignore-int", an interrupt signal does not end it either
// and appends to P.log one record per start:
//   "pid <pid> pgid <pgid> sid <sid> fds <open descriptors>" then "arg <arg>" per
//   argument (backslash and line feed written as \\ and \n), then "end".
// When P.fifo exists, it writes one byte into it once the record is complete, so a
// test can wait for a detached start without polling.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string openFds() {
  std::string list;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == ::dirfd(d)) continue;
    list += (list.empty() ? "" : ",") + std::string(e->d_name);
  }
  ::closedir(d);
  return list;
}

std::string escape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (*s == '\\') out += "\\\\";
    else if (*s == '\n') out += "\\n";
    else out += *s;
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string fds = openFds();
  std::ostringstream rec;
  rec << "pid " << ::getpid() << " pgid " << ::getpgrp() << " sid " << ::getsid(0) << " fds " << fds
      << "\n";
  for (int i = 1; i < argc; ++i) rec << "arg " << escape(argv[i]) << "\n";
  rec << "end\n";
  int log = ::open((self + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    writeAll(log, rec.str());
    ::close(log);
  }
  if (::access((self + ".fifo").c_str(), F_OK) == 0) {
    int f = ::open((self + ".fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (f >= 0) {
      writeAll(f, "1");
      ::close(f);
    }
  }
  bool found = false;
  std::string out = slurp(self + ".out", found);
  if (found) {
    writeAll(1, out);
    ::close(1);
  }
  std::string err = slurp(self + ".err", found);
  if (found) writeAll(2, err);
  int code = 0;
  std::string exitText = slurp(self + ".exit", found);
  if (found) code = std::atoi(exitText.c_str());
  std::string seq = slurp(self + ".seq", found);
  if (found && !seq.empty()) {
    auto nl = seq.find('\n');
    std::string line = seq.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : seq.substr(nl + 1);
    int f = ::open((self + ".seq").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (f >= 0) {
      writeAll(f, rest);
      ::close(f);
    }
    code = std::atoi(line.c_str());
    if (auto sp = line.find(' '); sp != std::string::npos) {
      int t = ::open(line.substr(sp + 1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (t >= 0) ::close(t);
    }
  }
  std::string hang = slurp(self + ".hang", found);
  if (found) {
    if (hang.find("ignore-int") != std::string::npos) ::signal(SIGINT, SIG_IGN);
    for (;;) ::pause();
  }
  return code;
}
