#pragma once
// What tests need to drive real servers and node processes on loopback.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"

namespace cuebolt::test {

namespace fs = std::filesystem;

// A temporary folder removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A TCP port on 127.0.0.1, free now with its guard port (port - 1) and the nine
// above it that a node moves on to, and kept from every other test process while
// this one runs (see harness.cpp).
int freePort();
// A base port for the program: the same window, its guard port and the ports its
// worker may take.
int freeBasePort();

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json json() const { return Json::parse(body); }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string host = "127.0.0.1";  // where to connect
  std::string hostHeader;          // Host header; empty = host:port
  Duration timeout = 10s;
};

// One HTTP/1.1 exchange on a fresh connection; throws on transport errors.
Reply request(int port, const Call& c);

// Shorthands for the three kinds of callers.
Reply get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
// As a page: with the page header "X-Cbt-UI: 1".
Reply pagePost(int port, const std::string& target, const std::string& body);
// As a peer of a group: "X-Cbt-Group" and "X-Cbt-From".
Reply peerGet(int port, const std::string& target, const std::string& group, const std::string& from = "feedfacecafebeef");

class RawSock;

// A raw loopback connection that has sent the bytes as they are and reads nothing;
// closing it is a client going away. Throws when it cannot connect.
class RawClient {
 public:
  RawClient(int port, const std::string& bytes);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void close();

 private:
  std::unique_ptr<RawSock> sock_;
};

// The signals stop() takes, by number, the same on every platform (Windows' C
// runtime names no SIGKILL): two the program hears and stops on, and one it cannot.
inline constexpr int kSigInt = 2;
inline constexpr int kSigTerm = 15;
inline constexpr int kSigKill = 9;

// A node program started as a process: `cuebolt --headless --dir D --port P` with
// BOLTCUE_QUIET=1 unless the environment list says otherwise.
//
// A Windows build of the program runs under Wine: `wine64 cuebolt.exe ...` in the
// prefix the run shares (winePrefix()), its folder given as the Windows path Wine
// maps it to. The Windows program has no console: under Wine a stop by SIGTERM or
// SIGINT is the page's quit, as its operator stops it. The Wine server and its
// helper processes come up in the network namespace of the first Windows node (its
// network interfaces are the ones those helpers see), so all Windows nodes of a test
// live in one namespace; they end with the test process.
class NodeProcess {
 public:
  struct Options {
    fs::path dir;
    int port = 0;
    std::vector<std::string> extraArgs;
    std::map<std::string, std::string> env;  // added to the inherited environment
    bool waitReady = true;
    std::string program;  // another build of the program; "" = this build's
    bool wine = false;    // program is a Windows build: run it under Wine
    std::string role = "--headless";  // or "--service": a supervisor and its worker
  };
  explicit NodeProcess(Options o);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The port from run.json once the node wrote it (throws after the timeout).
  int waitRunFile(Duration timeout = 20s);
  // The port actually served (another free one when the asked port was taken).
  int port() const { return port_; }
  // The port given on the command line (another one than asked after a retry).
  int requestedPort() const { return o_.port; }
  pid_t pid() const { return pid_; }
  // Sends a signal and waits for the exit code (-signal when killed by one).
  int stop(int sig = kSigTerm, Duration timeout = 20s);
  int wait(Duration timeout = 20s);
  std::string output() const;  // what the process wrote to stdout and stderr

 private:
  // What the platform does (harness_posix.cpp, harness_windows.cpp): start the
  // program, end it from outside, wait up to a time for its exit code (zero: only
  // look), and whether a stop is asked of its page (a Windows program has no console
  // for a signal to reach).
  void spawn();
  void kill(int sig);
  std::optional<int> waitExit(Duration timeout);
  bool started() const;
  bool stopsFromPage() const;
  // The running process as the platform holds it (Windows: its handle); shared so
  // that the neutral code may let go of it without knowing its type.
  struct Running;
  std::shared_ptr<Running> running_;
  Options o_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_;
  fs::path outFile_;
};

// The Wine prefix the Windows nodes of a run share: WINEPREFIX when set (made by
// the script that runs the tests), else one of this user's in the temporary folder,
// made once (the first test process to need it makes it, the others wait).
fs::path winePrefix();
// A path as a Windows program under Wine names it: Wine maps drive Z: to /.
std::string windowsPath(const fs::path& p);
// The Linux path of a Windows path under drive Z: (others are returned as they are).
fs::path linuxPath(const std::string& windows);
// Ends the Wine server of the prefix and every Windows process it holds, and waits
// until it is gone. Tests that start Windows nodes hold a lock on Wine (CTest's
// RESOURCE_LOCK), so the processes are this test's.
void stopWine();

// Runs the program with arguments and environment; returns its exit code and output.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};
RunResult runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     Duration timeout = 30s);

// The program this build made, as a process of this platform starts it (on Windows
// its path under the drive Wine maps the build's machine to).
std::string programPath();

// Ends a process at once from outside, as SIGKILL does; false when there is none by
// that id. killedCode() is the exit code its parent then reads (sys::ExitStatus):
// -1 on Linux, where a signal ended it, and the code it is given on Windows.
bool killProcess(int pid);
int killedCode();

// Opens a file for reading as the descriptor a reply's sendFile takes (a C runtime
// one on Windows), not inherited by child processes; -1 when it cannot. closeFile
// closes it.
int openForReading(const fs::path& path);
void closeFile(int fd);

// Sets or removes a variable of this process's environment.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// Polls pred every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& pred, Duration timeout = 10s);

// The threads of this process now.
int threadCount();

// The most memory a running process has held resident so far, in bytes; -1 when it
// cannot be told.
int64_t peakMemory(pid_t pid);

// Percent-encoding of a query value (every byte but the unreserved ones), and a
// query ("?k=v&...") from key/value pairs.
std::string urlEncode(const std::string& s);
std::string queryOf(std::initializer_list<std::pair<std::string, std::string>> kv);

// Sets the time a file or folder was last changed. libstdc++'s last_write_time
// cannot set a folder's on Windows (the C runtime call it uses opens files only).
void setModTime(const fs::path& p, fs::file_time_type t);

// How a program of this system ends the lines of its text output: "\r\n" on
// Windows, where standard output is in text mode, "\n" elsewhere.
extern const std::string_view kLineEnd;

// A path written with "/" in the system's own separators ("a\b" on Windows), as
// the node joins the paths it shows.
std::string nativePath(std::string p);

}  // namespace cuebolt::test
