#pragma once
// The window program's side of the per-user window socket (the node's side is
// sys/window.h): one message line per connection, from programs of this user only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cuebolt::desktop {

inline constexpr std::string_view kRaiseMessage = "raise\n";

// Listens on the socket while it lives and hands each message (without its line end)
// to `onMessage` on the GLib main loop of the calling thread.
class InstanceServer {
 public:
  // Binds the socket; nothing (no single-instance guard) when that is impossible.
  // A socket file nobody answers on is removed first.
  static std::unique_ptr<InstanceServer> listen(const std::string& path,
                                                std::function<void(const std::string&)> onMessage);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  InstanceServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cuebolt::desktop
