/*
 * Runs a real node program inside one member of a network lab and gives tests the means to
 * question it. LabNode writes the configuration, starts the program and reads its state and logs
 * over HTTP from within the same member. The free functions work on plain sockets: timed() joins
 * dial() and exchange(), which sends through sendAll(). They do not choose a member themselves, so
 * a caller wraps them in lab.run() to pick the machine they act from.
 */
#include "lan/lab_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace cuebolt::test::lan {

// The caller's setup runs after the defaults and can replace them. The id is read back from the
// store, so a test knows it before the node has answered anything.
LabNode::LabNode(const NetnsLab& lab, int member, int port, const std::function<void(node::Config&)>& setup)
    : lab(lab), member(member), port(port) {
  {
    auto store = node::loadConfig(dir.path());
    store->update([&](node::Config& c) {
      c.group = "cbt";
      c.nodeName = "node " + std::to_string(member);
      c.mediaRoot = media().string();
      if (setup) setup(c);
    });
    id = store->get().nodeId;
  }
  fs::create_directories(media());
  start();
}

void LabNode::start() {
  // A program killed with SIGKILL leaves its run file: the new one is waited for.
  std::error_code ec;
  // The error_code form keeps a missing file, as on a first start, from throwing.
  fs::remove(dir.path() / "run.json", ec);
  // On a restart the new process is made before the old proc object is released, so the old
  // program must already have ended or it would still hold the port.
  proc = lab.run(member, [&] {
    return std::make_unique<NodeProcess>(
        NodeProcess::Options{.dir = dir.path(), .port = port, .env = {{"BOLTCUE_QUIET", ""}}});
  });
}

Json LabNode::state() const {
  return lab.run(member, [&] { return get(port, "/ui/state").json(); });
}

Json LabNode::peer(const std::string& peerId) const {
  // Kept in a local because the loop refers into it; looping over state()["peers"] directly would
  // leave a dangling reference.
  const Json s = state();
  for (const auto& p : s["peers"])
    if (p["id"] == peerId) return p;
  return nullptr;
}

bool LabNode::online(const std::string& peerId) const {
  const Json p = peer(peerId);
  return !p.is_null() && p["online"] == true;
}

Json LabNode::logs() const {
  return lab.run(member, [&] { return get(port, "/ui/logs?after=0").json()["lines"]; });
}

int dial(const std::string& ip, int port, const std::string& from, int rcvbuf) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect(), because the TCP window scale is settled during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto fill = [&](const std::string& text, uint16_t p) {
    ss = {};
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(p);
      ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(p);
      ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
  };
  if (!from.empty()) {
    // Port 0 fixes only the source address and leaves the port to the kernel. The same buffer is
    // filled again with the destination after bind().
    fill(from, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  fill(ip, static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t k = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    // Gives up without a word: the node may cut the connection early, and what it answered before
    // that can still be read.
    if (k <= 0) return;
    at += static_cast<size_t>(k);
  }
}

// Takes over fd and closes it. Reading stops at the first line end, since only the status is
// wanted; with no status line, status keeps its default.
Timed exchange(int fd, const std::string& request, Duration bound) {
  const auto start = Clock::now();
  Timed t;
  sendAll(fd, request);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos && Clock::now() < start + bound) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the loop condition can check the bound while the peer is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  t.secs = std::chrono::duration<double>(Clock::now() - start).count();
  // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at the 2 and stops at
  // the space, giving 200.
  if (got.rfind("HTTP/1.1 ", 0) == 0) t.status = std::atoi(got.c_str() + 9);
  return t;
}

Timed timed(const std::string& ip, int port, const std::string& from, const std::string& request, Duration bound) {
  const auto start = Clock::now();
  int fd = dial(ip, port, from);
  if (fd < 0) return {};
  Timed t = exchange(fd, request, bound);
  // Replaces the time from exchange(), which leaves out the connect; a node slow to accept must
  // show in the figure.
  t.secs = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

}  // namespace cuebolt::test::lan
