/*
 * Builds the options for the supervisor and the launcher from the parsed flags, ties their
 * callbacks to system and node calls, and runs the role. Both roles take the port just below the
 * base port as the guard, so the launcher probes the one the supervisor is given.
 */
#include "roles.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "launcher.h"
#include "node/core/node.h"
#include "supervisor.h"
#include "sys/browser.h"
#include "sys/host.h"
#include "sys/process.h"
#include "sys/stopsignal.h"
#include "sys/wide.h"

namespace cuebolt::app {

namespace {

// Something listens on 127.0.0.1 at the port: a loopback connection is taken.
bool listening(int port) {
  // The error code overload turns a refused connection into false instead of an exception, and the
  // socket closes on return.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

}  // namespace

// main has already merged the environment's port into f.port, so the child process receives it as
// an explicit --port.
std::vector<std::string> passArgs(const Flags& f) {
  std::vector<std::string> args;
  if (f.dirGiven && !f.dir.empty()) args.insert(args.end(), {"--dir", f.dir});
  if (f.port != 0) args.insert(args.end(), {"--port", std::to_string(f.port)});
  return args;
}

int runSupervisor(const std::string& dir, const Flags& f) {
  SupervisorOptions o;
  o.dir = dir;
  o.workerCommand = {sys::exe(), "--worker"};
  for (auto& a : passArgs(f)) o.workerCommand.push_back(a);
  // A base port of 40404 gives guard 40403.
  o.guardPort = basePort(f.port) - 1;
  o.ping = [](int port, Duration timeout) { return node::pingWorker(port, timeout); };
  Supervisor sup(std::move(o));
  // Declared after sup, so it is destroyed first: its handler refers to sup.
  sys::StopSignals signals([&sup](int sig) { sup.signal(sig); });
  return sup.run();
}

int runLauncher(const std::string& dir, const Flags& f) {
  LauncherOptions o;
  o.dir = dir;
  o.basePort = basePort(f.port);
  o.noUI = f.noUI;
  o.serviceArgs = {"--service"};
  for (auto& a : passArgs(f)) o.serviceArgs.push_back(a);
  // The window program sits beside this program.
  std::string exe = sys::exe();
  if (!exe.empty()) o.windowProgram = sys::utf8FromPath(sys::pathFromUtf8(exe).parent_path() / "Cuebolt-window");
  o.isRunningAt = [](int port) { return node::isRunningAt(port); };
  o.supervised = [guard = basePort(f.port) - 1] { return listening(guard); };
  o.detach = [](const std::vector<std::string>& args) { sys::detachSelf(args); };
  // Holds dir and f by reference, which is enough because the launcher finishes before this
  // function returns.
  o.becomeSupervisor = [&] { return runSupervisor(dir, f); };
  o.openUI = [](const std::string& address, const std::string& profile) { sys::openUi(address, profile); };
  o.quiet = sys::quiet();
  return runLauncher(o);
}

}  // namespace cuebolt::app
