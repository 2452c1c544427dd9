/*
 * Builds the netsh rule text and wraps it for an elevated PowerShell start.
 */
#include "sys/firewall.h"

namespace cuebolt::sys {

std::string firewallRuleText(const std::string& exe) {
  return "advfirewall firewall add rule name=\"Cuebolt\" dir=in action=allow program=\"" + exe +
         "\" enable=yes profile=any";
}

std::vector<std::string> firewallRuleArgs(const std::string& exe) {
  std::string quoted;
  for (char c : firewallRuleText(exe)) {
    quoted += c;
    // C:\O'Neil\a.exe goes in as C:\O''Neil\a.exe, and PowerShell reads it back with one quote.
    if (c == '\'') quoted += '\'';
  }
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
          "Start-Process -FilePath netsh -ArgumentList '" + quoted + "' -Verb RunAs -WindowStyle Hidden -Wait"};
}

}  // namespace cuebolt::sys
