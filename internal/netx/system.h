#pragma once
// What netx needs from the operating system, behind one small interface so the
// rules that turn these facts into link kinds can be tested on fixtures. The
// running system's implementation sits beside this header (system_linux.cpp,
// system_windows.cpp); the callers are the same on every platform.
//
// Calls on the running system act in the network namespace of the calling thread
// (interface lists, indexes); the adapter facts come from the system's device
// tree as the process sees it.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "netx/ip.h"

namespace cuebolt::netx {

// One address of an interface; mask is empty when the system gives none.
struct SysAddr {
  IPAddr ip;
  IPAddr mask;
};

// One interface as the system lists it, in the system's order.
struct SysIface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool multicast = false;
  // nullopt: the addresses could not be read.
  std::optional<std::vector<SysAddr>> addrs;
};

// Label and kind of one network adapter, from the adapter list.
struct Hint {
  std::string label;
  std::string kind;
  bool operator==(const Hint& o) const = default;
};
// Adapter name to its hint.
using Hints = std::map<std::string, Hint>;

class System {
 public:
  virtual ~System() = default;
  // nullopt when the list cannot be read.
  virtual std::optional<std::vector<SysIface>> interfaces() = 0;
  // The adapter list turned into hints; nullopt when it cannot be read.
  virtual std::optional<Hints> adapterHints() = 0;
  // The index of a named interface; nullopt when no interface has that name.
  virtual std::optional<int> interfaceIndex(const std::string& name) = 0;
  // The text of the system's neighbour (ARP) table; nullopt when it cannot be read.
  virtual std::optional<std::string> neighborTable(const Context& ctx) = 0;
};

// The running system.
System& systemNet();

// The Linux implementation reading a given device tree and ARP table, so tests can
// point it at a fixture ("/sys" and "/proc/net/arp" for the real ones).
std::unique_ptr<System> newLinuxSystem(std::filesystem::path sysRoot, std::filesystem::path arpTable);

// Hint of one adapter from its name and description: the label is the name, or
// "name (description)" when there is a description; the kind is classifyName's.
Hint hintFor(const std::string& name, const std::string& desc);

// The hints in the adapter list PowerShell writes on Windows: one line per adapter,
// its name, "|" and its description. A byte-order mark at a line's start and white
// space at both ends (the carriage return) are dropped; a line without "|" or with
// an empty name is passed over; a later line for the same name wins.
Hints parseAdapterList(std::string_view text);

// The command that makes that list (UTF-8 output, one adapter a line).
inline constexpr std::string_view kAdapterListCommand =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-NetAdapter | ForEach-Object { $_.Name + \"|\" + "
    "$_.InterfaceDescription }";

}  // namespace cuebolt::netx
