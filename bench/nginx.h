#pragma once
// nginx as a reference file server: one folder served on a loopback port by a
// foreground child process, ready once the port answers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "bench_files.h"
#include "loopback.h"

namespace cuebolt::bench {

// nginx serving the source folder on a loopback port, in the foreground as a child:
// `workers` workers (give it as many as the cores the node it is compared with may
// use), each taking up to `connections` at once, with `extra` added to its http block.
// With one worker it runs without a master process.
class Nginx {
 public:
  explicit Nginx(const fs::path& root, const fs::path& prefix, int connections = 64, const std::string& extra = {},
                 int workers = 1)
      : port_(freeLoopbackPort()) {
    writeConfig(root, prefix, port_, connections, extra, workers);
    pid_ = start(prefix);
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

  // Writes prefix/nginx.conf for serving root on port.
  static void writeConfig(const fs::path& root, const fs::path& prefix, int port, int connections,
                          const std::string& extra, int workers) {
    fs::create_directories(prefix);
    // With a master process the workers take another user, who may not read a
    // benchmark's private folder (every answer a 403): as root, they stay root.
    std::string conf = std::string(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nmaster_process " +
                       (workers > 1 ? "on" : "off") +
                       ";\nworker_processes " + std::to_string(std::max(1, workers)) + ";\nerror_log " +
                       (prefix / "error.log").string() + ";\npid " + (prefix / "nginx.pid").string() +
                       ";\nevents { worker_connections " + std::to_string(connections) +
                       "; }\nhttp {\n  access_log off;\n  sendfile on;\n  " + extra + "\n" +
                       "  client_body_temp_path " + (prefix / "body").string() + ";\n  proxy_temp_path " +
                       (prefix / "proxy").string() + ";\n  fastcgi_temp_path " + (prefix / "fcgi").string() +
                       ";\n  uwsgi_temp_path " + (prefix / "uwsgi").string() + ";\n  scgi_temp_path " +
                       (prefix / "scgi").string() + ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                       ";\n    root " + root.string() + ";\n  }\n}\n";
    writeFileAtomic(prefix / "nginx.conf", conf, 0644);
  }
  // Starts nginx in the foreground on prefix/nginx.conf; its process id.
  static pid_t start(const fs::path& prefix) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix / "nginx.conf").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace cuebolt::bench
