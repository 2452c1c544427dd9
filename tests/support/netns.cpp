/*
 * Builds a throwaway network out of Linux namespaces by running ip, bridge and sysctl as child
 * programs. The constructor sweeps leftovers, picks a tag, then lets build make the hub and the
 * members and wait until their links are ready. Each namespace is noted in created_, which cleanup
 * walks both after a failed build and on destruction. Joining a namespace affects a single thread,
 * so NsThread calls enterNetns on a new thread and the caller stays in its own network.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/text.h"
#include "support/command.h"

namespace cuebolt::testsupport {

namespace {

// sweepStale finds namespaces by this prefix and reads the process id right after it, so the names
// made in build and unavailable must keep that form.
constexpr const char* kPrefix = "cbn-";
constexpr auto kReadyWait = std::chrono::seconds(10);

std::string randomTag() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) s += hex[rd() % 16];
  return s;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM also means alive: the
// process is there but may not be signalled.
bool processAlive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Namespaces of test processes that no longer run (killed by a time-out, say).
void sweepStale() {
  auto r = runCommand({"ip", "netns", "list"});
  if (r.exitCode != 0) return;
  for (const auto& line : split(r.output, '\n')) {
    std::string name = line.substr(0, line.find(' '));
    if (!startsWith(name, kPrefix)) continue;
    std::string rest = name.substr(std::strlen(kPrefix));
    // strtol stops at the first non-digit, so "4312-3f0a-hub" gives 4312. A name without a number
    // gives 0 and is left alone.
    long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid > 0 && !processAlive(pid)) runCommand({"ip", "netns", "del", name});
  }
}

}  // namespace

void enterNetns(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  int rc = setns(fd, CLONE_NEWNET);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error("setns " + name + ": " + std::strerror(err));
}

std::string NetnsLab::unavailable() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    if (!onPath("ip")) {
      why = "iproute2 ('ip') is not installed";
      return;
    }
    // Root alone does not prove that namespaces can be made, so one is really created and deleted.
    // Its name carries the process id, so sweepStale can remove it if this process dies in
    // between.
    std::string probe = kPrefix + std::to_string(getpid()) + "-probe-" + randomTag();
    auto r = runCommand({"ip", "netns", "add", probe});
    if (r.exitCode != 0) {
      why = "cannot make network namespaces: " + trimSpace(r.output);
      return;
    }
    runCommand({"ip", "netns", "del", probe});
  });
  return why;
}

NetnsLab::NetnsLab(NetnsOptions opt) : opt_(std::move(opt)) {
  // With at most 250 members the last octets run from 1 to 250, clear of the broadcast address
  // 255.
  if (opt_.members < 1 || opt_.members > 250) throw std::invalid_argument("NetnsLab: members out of range");
  sweepStale();
  tag_ = randomTag();
  // A constructor that throws never gets its destructor run, so the namespaces made so far are
  // deleted here.
  try {
    build();
  } catch (...) {
    cleanup();
    throw;
  }
}

NetnsLab::~NetnsLab() { cleanup(); }

void NetnsLab::cleanup() noexcept {
  // Newest first, so the hub goes last. An exception must not leave this noexcept function, and
  // one failed delete does not stop the others.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    try {
      runCommand({"ip", "netns", "del", *it});
    } catch (...) {
    }
  }
  created_.clear();
}

std::string NetnsLab::sysctl(const std::string& ns, const std::vector<std::string>& settings) const {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "sysctl", "-q", "-w"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  return mustRun(argv);
}

void NetnsLab::build() {
  std::string base = kPrefix + std::to_string(getpid()) + "-" + tag_;
  hub_ = base + "-hub";
  mustRun({"ip", "netns", "add", hub_});
  // Noted right after the add, so that a failure in a later command still gets it deleted.
  created_.push_back(hub_);
  // The hub only switches frames; it has no address and sends nothing of its own.
  sysctl(hub_, {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
  // Multicast snooping off: the bridge floods every group, as a plain switch does.
  mustRun({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge", "forward_delay", "0", "mcast_snooping", "0"});
  mustRun({"ip", "-n", hub_, "link", "set", "br0", "up"});

  for (int i = 0; i < opt_.members; ++i) {
    std::string ns = base + "-" + std::to_string(i);
    // Linux allows 15 characters in an interface name. The longest here has 11, as in
    // "cbn3f0am249".
    std::string inner = "cbn" + tag_ + "m" + std::to_string(i);
    std::string outer = "cbn" + tag_ + "h" + std::to_string(i);
    mustRun({"ip", "netns", "add", ns});
    created_.push_back(ns);
    members_.push_back(ns);
    ifnames_.push_back(inner);
    // Set before the interface exists, because a new interface takes its IPv6 settings from
    // "default". The step after the veth is made sets it again by name.
    if (opt_.ipv6)
      sysctl(ns, {"net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"});
    else
      sysctl(ns, {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
    mustRun({"ip", "-n", hub_, "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", ns});
    mustRun({"ip", "-n", hub_, "link", "set", outer, "master", "br0", "up"});
    if (opt_.ipv6)
      sysctl(ns, {"net.ipv6.conf." + inner + ".accept_dad=0"});
    else
      sysctl(ns, {"net.ipv6.conf." + inner + ".disable_ipv6=1"});
    if (opt_.ipv4) mustRun({"ip", "-n", ns, "addr", "add", ipv4(i) + "/24", "brd", "+", "dev", inner});
    mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
    mustRun({"ip", "-n", ns, "link", "set", inner, "up"});
    // Read inside the member, since interface indexes belong to a namespace and /sys/class/net
    // shows those of the namespace it was mounted in.
    std::string idx = mustRun({"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + inner + "/ifindex"});
    ifindexes_.push_back(std::stoi(trimSpace(idx)));
  }

  // Ready means: every member's link-local address is usable (not tentative) and
  // every bridge port forwards. Both normally hold at once; the wait is bounded.
  ll6_.assign(members_.size(), "");
  // One deadline covers all members together, not ten seconds for each.
  auto until = std::chrono::steady_clock::now() + kReadyWait;
  for (int i = 0; i < size(); ++i) {
    std::string outer = "cbn" + tag_ + "h" + std::to_string(i);
    for (;;) {
      bool ready = true;
      if (opt_.ipv6) {
        std::string out = ip(i, {"-6", "-o", "addr", "show", "dev", ifname(i), "scope", "link"});
        auto pos = out.find("inet6 ");
        if (pos == std::string::npos || out.find("tentative") != std::string::npos) {
          ready = false;
        } else {
          // From "inet6 fe80::1/64 scope link" this skips the six characters of "inet6 " and cuts
          // at the slash, leaving "fe80::1".
          std::string addr = out.substr(pos + 6);
          ll6_[i] = addr.substr(0, addr.find('/'));
        }
      }
      if (ready) {
        std::string port = mustRun({"bridge", "-n", hub_, "link", "show", "dev", outer});
        ready = port.find("forwarding") != std::string::npos;
      }
      if (ready) break;
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("NetnsLab: member " + std::to_string(i) + " not ready in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string NetnsLab::ipv4(int i) const {
  if (!opt_.ipv4) return "";
  return opt_.subnet + "." + std::to_string(i + 1);
}

std::string NetnsLab::broadcast() const { return opt_.ipv4 ? opt_.subnet + ".255" : ""; }

std::vector<std::string> NetnsLab::execPrefix(int i) const { return {"ip", "netns", "exec", name(i)}; }

std::string NetnsLab::ip(int i, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name(i)};
  argv.insert(argv.end(), args.begin(), args.end());
  return mustRun(argv);
}

// The namespace name is copied into the thread, which therefore never touches the lab itself.
// Errors from entering the namespace and from fn both land in err_.
NsThread::NsThread(const NetnsLab& lab, int i, std::function<void()> fn) {
  std::string ns = lab.name(i);
  t_ = std::thread([this, ns, fn = std::move(fn)] {
    try {
      enterNetns(ns);
      fn();
    } catch (...) {
      err_ = std::current_exception();
    }
  });
}

NsThread::~NsThread() { join(); }

// err_ is read only after the thread has been joined, so it needs no lock. A second call returns
// at once, which lets the destructor follow an explicit join.
void NsThread::join() {
  if (!t_.joinable()) return;
  t_.join();
  if (err_) {
    try {
      std::rethrow_exception(err_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thread in namespace failed: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "thread in namespace failed";
    }
    err_ = nullptr;
  }
}

}  // namespace cuebolt::testsupport
