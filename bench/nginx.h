#pragma once
// nginx as a reference file server: one folder served on a loopback port by a
// foreground child process, ready once the port answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "bench_files.h"
#include "loopback.h"

namespace cuebolt::bench {

// nginx serving the source folder on a loopback port, in the foreground as a child:
// one worker taking up to `connections` at once, with `extra` added to its http block.
class Nginx {
 public:
  explicit Nginx(const fs::path& root, const fs::path& prefix, int connections = 64, const std::string& extra = {})
      : port_(freeLoopbackPort()) {
    fs::create_directories(prefix);
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " +
                       (prefix / "error.log").string() + ";\npid " + (prefix / "nginx.pid").string() +
                       ";\nevents { worker_connections " + std::to_string(connections) +
                       "; }\nhttp {\n  access_log off;\n  sendfile on;\n  " + extra + "\n" +
                       "  client_body_temp_path " + (prefix / "body").string() + ";\n  proxy_temp_path " +
                       (prefix / "proxy").string() + ";\n  fastcgi_temp_path " + (prefix / "fcgi").string() +
                       ";\n  uwsgi_temp_path " + (prefix / "uwsgi").string() + ";\n  scgi_temp_path " +
                       (prefix / "scgi").string() + ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n    root " + root.string() + ";\n  }\n}\n";
    writeFileAtomic(prefix / "nginx.conf", conf, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix / "nginx.conf").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the port answers.
    for (int i = 0; i < 200; ++i) {
      if (runQuiet({"curl", "-s", "-o", "/dev/null", url("/")}) != 7) return;  // 7: could not connect
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace cuebolt::bench
