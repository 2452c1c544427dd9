/*
 * Starts helper programs straight from an argument list and gathers their exit code and merged
 * output. runCommand spawns, reads and waits, and reports its failures inside the result; mustRun
 * builds on it and turns a non-zero code into an exception. onPath starts nothing and just tests
 * for execute permission.
 */
#include "support/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

extern char** environ;

namespace cuebolt::testsupport {

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult res;
  if (argv.empty()) return res;
  int pipefd[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copies that dup2 puts on 1
  // and 2 lose the flag and stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    res.output = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading, or read would never report end of file.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    res.output = argv[0] + ": " + std::strerror(rc);
    return res;
  }
  char buf[4096];
  // Reading to the end before waitpid matters: a child with more output than the pipe holds would
  // block and never exit.
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return res;
}

std::string mustRun(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  if (r.exitCode != 0)
    throw std::runtime_error(join(argv, " ") + " failed (" + std::to_string(r.exitCode) + "): " + r.output);
  return r.output;
}

bool onPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin", ':')) {
    if (dir.empty()) continue;
    if (access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace cuebolt::testsupport
