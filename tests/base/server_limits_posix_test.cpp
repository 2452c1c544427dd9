// A server that runs out of descriptors, as a POSIX process limit makes it: the
// limit is lowered in a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/httpd.h"
#include "harness/harness.h"
#include "harness/rawsock.h"
#include "harness/served.h"

namespace cuebolt::http {
namespace {

using test::Call;
using test::eventually;
using test::request;
using test::Served;

// Runs in a child process: the descriptor table is filled until accept fails.
int serveThroughDescriptorExhaustion() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 128;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
  std::mutex mu;
  std::string log;
  ServerOptions o;
  o.errorLog = [&](const std::string& s) {
    std::lock_guard g(mu);
    log += s + "\n";
  };
  Served s([](ResponseWriter& w, Request&) { w.write("ok"); }, "127.0.0.1", 0, o);
  // Served once before the table fills, as a running node has been. (The sanitizer
  // build's type checks also need a descriptor the first time they meet a type.)
  if (request(s.port(), Call{.timeout = 5s}).body != "ok") return 13;

  std::vector<std::unique_ptr<test::RawSock>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<test::RawSock>());
  std::vector<int> filler;
  for (int d; (d = ::dup(0)) >= 0;) filler.push_back(d);
  // Room for a couple of connections, none for anything a connection might need
  // besides its socket.
  for (int i = 0; i < 2 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  for (auto& c : clients) c->connect(s.port());
  bool saw = eventually(
      [&] {
        std::lock_guard g(mu);
        return log.find("Too many open files") != std::string::npos;
      },
      10s);
  for (int d : filler) ::close(d);
  if (!saw) return 11;
  bool served = eventually(
      [&] {
        try {
          return request(s.port(), Call{.timeout = 2s}).body == "ok";
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  return served ? 0 : 12;
}

TEST(ServerLimits, RunningOutOfDescriptorsOnAcceptDoesNotEndServing) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(serveThroughDescriptorExhaustion());
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << "the serving process died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no limit, 11 accept never failed, 12 not served afterwards, 13 not served at first";
}

}  // namespace
}  // namespace cuebolt::http
