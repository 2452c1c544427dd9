#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sys/sys_test_util.h"

namespace cuebolt::sys::testing {

void ScopedEnv::setVar(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

int currentPid() { return static_cast<int>(::getpid()); }

// An ended process not yet reaped (its parent gone, handed to a test process that
// took up orphans) has ended all the same.
bool processRunning(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// The reading end of the stand-in's FIFO, opened for writing too so that it never
// reads as ended between two starts.
struct FakeTools::Starts {
  int fd = -1;
  ~Starts() {
    if (fd >= 0) ::close(fd);
  }
};

FakeTools::FakeTools() = default;
FakeTools::~FakeTools() = default;

std::string FakeTools::add(const std::string& name) {
  fs::path p = dir_.path() / name;
  fs::create_symlink(fakeToolPath(), p);
  return p.string();
}

void FakeTools::signalStarts(const std::string& name) {
  auto f = file(name, ".fifo");
  ::mkfifo(f.c_str(), 0600);
  auto s = std::make_unique<Starts>();
  s->fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  starts_[name] = std::move(s);
}

bool FakeTools::waitStarted(const std::string& name, std::chrono::seconds limit) {
  int fd = starts_.at(name)->fd;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 1;
}

}  // namespace cuebolt::sys::testing
