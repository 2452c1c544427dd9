#pragma once
// A small network of hosts for tests that need several machines on one link
// (discovery by broadcast and multicast, link kinds, a host cut off).
//
// A NetnsLab makes `members` network namespaces, each with one interface joined by
// a veth pair to a bridge that lives in a namespace of its own (the hub), so no
// interface or packet ever touches the host's own network. Members get IPv4
// addresses from a range set aside for testing (198.18.0.0/24 by default: member i
// is .i+1, broadcast .255) and IPv6 link-local addresses usable at once (duplicate
// address detection is turned off). Either family can be left out to test the
// other alone.
//
// Everything is removed when the lab is destroyed, and also when building it fails
// half-way. Names carry the process id and a random part, so parallel test
// processes never collide; namespaces left behind by a test process that was
// killed are removed by the next lab that is built.
//
// Use:
//   TEST(Discovery, FindsPeer) {
//     CUEBOLT_REQUIRE_NETNS();            // skips without root or iproute2
//     NetnsLab lab({.members = 2, .ipv6 = false});
//     lab.run(0, [&] { /* sockets made here live in member 0 */ });
//     NsThread t(lab, 1, [&] { server.run(ctx); });  // threads it starts stay in member 1
//     lab.execPrefix(1);   // {"ip","netns","exec",<name>}: start a process inside member 1
//   }
// Declare the lab before the threads and objects that use it, so they end first.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace cuebolt::testsupport {

struct NetnsOptions {
  int members = 2;
  bool ipv4 = true;
  bool ipv6 = true;
  std::string subnet = "198.18.0";  // first three octets of the members' /24
};

// Moves the calling thread into the named namespace (throws on failure). Threads
// it starts afterwards are born there too.
void enterNetns(const std::string& name);

class NetnsLab {
 public:
  // Why labs cannot be built here ("" when they can): not root, no `ip`, or the
  // system refuses to make namespaces. Checked once per process.
  static std::string unavailable();

  explicit NetnsLab(NetnsOptions opt = {});
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  int size() const { return static_cast<int>(members_.size()); }
  const NetnsOptions& options() const { return opt_; }
  // The namespace of member i (for `ip -n`, `ip netns exec`).
  const std::string& name(int i) const { return members_.at(i); }
  // The member's interface on the shared link, and its index inside the member.
  const std::string& ifname(int i) const { return ifnames_.at(i); }
  int ifindex(int i) const { return ifindexes_.at(i); }
  // "198.18.0.<i+1>" ("" without IPv4), the link's broadcast address.
  std::string ipv4(int i) const;
  std::string broadcast() const;
  // The member's IPv6 link-local address without zone ("" without IPv6).
  const std::string& linkLocal6(int i) const { return ll6_.at(i); }

  // The argument list that runs a program inside member i.
  std::vector<std::string> execPrefix(int i) const;
  // Runs `ip -n <member i> args...`; throws with its output on failure.
  std::string ip(int i, const std::vector<std::string>& args) const;

  // Runs fn on a thread inside member i, waits for it and returns its result;
  // an exception of fn is rethrown here.
  template <class F>
  std::invoke_result_t<F&> run(int i, F&& fn) const {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr err;
    std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
    std::string ns = name(i);
    std::thread t([&] {
      try {
        enterNetns(ns);
        if constexpr (std::is_void_v<R>)
          fn();
        else
          result.emplace(fn());
      } catch (...) {
        err = std::current_exception();
      }
    });
    t.join();
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

 private:
  void build();
  void cleanup() noexcept;
  std::string sysctl(const std::string& ns, const std::vector<std::string>& settings) const;

  NetnsOptions opt_;
  std::string tag_;  // random part of every name
  std::string hub_;
  std::vector<std::string> created_;  // namespaces to delete, in creation order
  std::vector<std::string> members_;
  std::vector<std::string> ifnames_;
  std::vector<int> ifindexes_;
  std::vector<std::string> ll6_;
};

// A thread that runs fn inside member i of a lab; joined when destroyed (make fn
// return first, for instance by cancelling the Context it waits on). An exception
// escaping fn is reported as a test failure.
class NsThread {
 public:
  NsThread(const NetnsLab& lab, int i, std::function<void()> fn);
  ~NsThread();
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;
  void join();

 private:
  std::thread t_;
  std::exception_ptr err_;
};

}  // namespace cuebolt::testsupport

// Skips the current test when network namespaces cannot be made here.
#define CUEBOLT_REQUIRE_NETNS()                                                        \
  do {                                                                                 \
    if (auto why_ = ::cuebolt::testsupport::NetnsLab::unavailable(); !why_.empty()) \
      GTEST_SKIP() << why_;                                                            \
  } while (0)
