// A stand-in for an outside program. Started as P (usually a symlink named like the
// program it replaces; on Windows a copy named P.exe), it reads optional files
// beside P:
//   P.out   written to standard output, then standard output is closed
//   P.err   written to standard error
//   P.exit  the exit code (default 0)
//   P.seq   exit codes for successive starts, one per line, each used once; a
//           line may name a file after the code, created before exiting
//   P.hang  when present, it waits to be killed instead of ending; when it holds
//           "ignore-int", an interrupt does not end it either
// and appends to P.log one record per start:
//   "pid <pid> pgid <pgid> sid <sid> fds <open descriptors>" then "arg <arg>" per
//   argument (backslash and line feed written as \\ and \n), then "end".
// Once the record is complete it tells a test waiting for the start (P.fifo on
// Linux, the semaphore named in P.start on Windows), so that a test can wait for a
// detached start without polling.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_tool.h"

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string slurp(const std::string& path, bool& found) {
  std::ifstream in(pathOf(path), std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream out(pathOf(path), std::ios::binary | mode);
  out << text;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cuebolt::faketool;
  const std::string me = self(argc, argv);
  std::string rec = identity() + "\n";
  for (auto& a : arguments(argc, argv)) rec += "arg " + escape(a) + "\n";
  rec += "end\n";
  // One write, at the end of the file.
  put(me + ".log", rec, std::ios::app);
  signalStart(me);
  bool found = false;
  std::string out = slurp(me + ".out", found);
  if (found) {
    writeStd(1, out);
    closeStdout();
  }
  std::string err = slurp(me + ".err", found);
  if (found) writeStd(2, err);
  int code = 0;
  std::string exitText = slurp(me + ".exit", found);
  if (found) code = std::atoi(exitText.c_str());
  std::string seq = slurp(me + ".seq", found);
  if (found && !seq.empty()) {
    auto nl = seq.find('\n');
    std::string line = seq.substr(0, nl);
    put(me + ".seq", nl == std::string::npos ? "" : seq.substr(nl + 1), std::ios::trunc);
    code = std::atoi(line.c_str());
    if (auto sp = line.find(' '); sp != std::string::npos) put(line.substr(sp + 1), "", std::ios::app);
  }
  std::string how = slurp(me + ".hang", found);
  if (found) hang(how.find("ignore-int") != std::string::npos);
  return code;
}
