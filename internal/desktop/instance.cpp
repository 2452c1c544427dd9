#include "desktop/instance.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/process.h"

namespace cuebolt::desktop {

namespace {

constexpr size_t kMaxMessage = 256;
constexpr guint kClientTimeoutMs = 2000;

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether any program listens on the socket.
bool someoneListens(const sockaddr_un& addr) {
  sys::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

}  // namespace

struct InstanceServer::Impl {
  // One caller: its message is gathered until a line end, its end, the cap or the
  // time limit, whichever comes first.
  struct Client {
    Impl* owner = nullptr;
    sys::Fd fd;
    std::string text;
    guint watch = 0, timer = 0;
  };

  std::string path;
  ino_t inode = 0;  // of the socket file this program bound
  dev_t device = 0;
  sys::Fd fd;
  guint watch = 0;
  std::function<void(const std::string&)> onMessage;
  std::vector<std::unique_ptr<Client>> clients;

  ~Impl() {
    while (!clients.empty()) drop(clients.back().get());
    if (watch) g_source_remove(watch);
    // Only the socket this program bound goes; a newer program's socket at the same
    // path is not ours to remove.
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && there.st_ino == inode && there.st_dev == device)
      ::unlink(path.c_str());
  }

  void drop(Client* c) {
    if (c->watch) g_source_remove(c->watch);
    if (c->timer) g_source_remove(c->timer);
    std::erase_if(clients, [c](const auto& p) { return p.get() == c; });
  }

  void finish(Client* c) {
    std::string line = c->text.substr(0, c->text.find('\n'));
    c->watch = 0;  // the caller of this removes the watch by its return value
    drop(c);
    if (onMessage) onMessage(line);
  }

  static gboolean onAccept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (;;) {
      sys::Fd c(::accept4(self->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) break;
      // Only a program of this same user may tell the window anything.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      if (self->clients.size() >= 16) continue;
      auto cl = std::make_unique<Client>();
      cl->owner = self;
      cl->fd = std::move(c);
      cl->watch = g_unix_fd_add(cl->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &Impl::onReadable, cl.get());
      cl->timer = g_timeout_add(kClientTimeoutMs, &Impl::onTimeout, cl.get());
      self->clients.push_back(std::move(cl));
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean onReadable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Client*>(data);
    char buf[kMaxMessage];
    for (;;) {
      ssize_t n = ::read(c->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n > 0) c->text.append(buf, static_cast<size_t>(n));
      if (n <= 0 || c->text.find('\n') != std::string::npos || c->text.size() >= kMaxMessage) break;
    }
    c->owner->finish(c);
    return G_SOURCE_REMOVE;
  }

  static gboolean onTimeout(gpointer data) {
    auto* c = static_cast<Client*>(data);
    c->timer = 0;
    c->owner->drop(c);
    return G_SOURCE_REMOVE;
  }
};

std::unique_ptr<InstanceServer> InstanceServer::listen(const std::string& path,
                                                       std::function<void(const std::string&)> onMessage) {
  sockaddr_un addr{};
  if (!socketAddress(path, addr)) return nullptr;
  sys::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return nullptr;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE || someoneListens(addr)) return nullptr;
    // Left over by a program that ended without removing it.
    ::unlink(path.c_str());
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  }
  // Nobody can connect before listen(): the mode is set in time.
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(s.get(), 8) != 0) {
    ::unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<InstanceServer> srv(new InstanceServer);
  srv->impl_ = std::make_unique<Impl>();
  srv->impl_->path = path;
  srv->impl_->inode = st.st_ino;
  srv->impl_->device = st.st_dev;
  srv->impl_->fd = std::move(s);
  srv->impl_->onMessage = std::move(onMessage);
  srv->impl_->watch = g_unix_fd_add(srv->impl_->fd.get(), G_IO_IN, &Impl::onAccept, srv->impl_.get());
  return srv;
}

InstanceServer::~InstanceServer() = default;

}  // namespace cuebolt::desktop
