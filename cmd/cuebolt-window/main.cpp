// Cuebolt-window: the node's page in a desktop window. Started by the node's
// launcher, which reads the one "ready" line from standard output and keeps the
// standard error in the node's logs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/window.h"

namespace {

using cuebolt::desktop::Options;

constexpr const char* kDefaultURL = "http://127.0.0.1:40404/";

void usage() {
  std::fprintf(stderr,
               "Usage of Cuebolt-window:\n"
               "  --dir string\n"
               "    \tCuebolt config folder\n"
               "  --url string\n"
               "    \tpage to show (default \"%s\")\n",
               kDefaultURL);
}

struct Flags {
  std::string url = kDefaultURL;
  std::string dir;
};

// 0: go on; otherwise the exit code. Flags take one or two dashes and their value
// after "=" or as the next argument.
int parseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    std::string name = a;
    std::optional<std::string> value;
    if (name.starts_with("--")) name.erase(0, 2);
    else if (name.starts_with("-") && name.size() > 1) name.erase(0, 1);
    else break;  // the first argument that is no flag ends the flags
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      usage();
      return -1;
    }
    if (name != "url" && name != "dir") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage();
      return 2;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        usage();
        return 2;
      }
      value = argv[++i];
    }
    (name == "url" ? f.url : f.dir) = *value;
  }
  return 0;
}

// Creates a folder and its parents (mode 0755); a failure is left for whoever
// uses the folder to find.
void makeFolders(const std::filesystem::path& p) {
  std::filesystem::path at;
  for (const auto& part : p) {
    at /= part;
    ::mkdir(at.c_str(), 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher may stop reading the ready line at any time.
  ::signal(SIGPIPE, SIG_IGN);

  Flags f;
  if (int code = parseFlags(argc, argv, f); code != 0) return code < 0 ? 0 : code;

  // The ready line goes to a descriptor nobody else holds: the web view's helper
  // processes inherit the standard streams, and a reader of this program's output
  // must see its end once the line is written, not when the last helper ends.
  int ready = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }

  Options o;
  o.url = f.url;
  if (!f.dir.empty()) {
    o.dataDir = (std::filesystem::path(f.dir) / "webview2").string();
    makeFolders(o.dataDir);
  }
  bool said = false;
  o.onReady = [&] {
    if (said) return;
    said = true;
    if (ready >= 0) {
      static constexpr char kLine[] = "ready\n";
      ssize_t n = ::write(ready, kLine, sizeof kLine - 1);
      (void)n;  // a starter that stopped listening loses the line
      ::close(ready);
      ready = -1;
    }
  };
  try {
    cuebolt::desktop::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cuebolt-window: %s\n", e.what());
    return 2;
  }
  return 0;
}
