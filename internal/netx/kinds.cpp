/*
 * Ranks and labels link kinds from one table, and derives a kind from an adapter's texts by
 * keyword. The priority, label and known-kind queries share the lookup in find, so a new kind
 * needs a row in the table. classifyName works apart from it and never gives "direct" or "manual",
 * which depend on addresses rather than names.
 */
#include "netx/kinds.h"

#include "base/text.h"

namespace cuebolt::netx {

namespace {
struct KindRow {
  std::string_view kind;
  int priority;
  const char* label;
};
constexpr KindRow kKinds[] = {
    {kKindThunderbolt, 50, "Thunderbolt"},
    {kKindDirect, 45, "Cáp trực tiếp"},
    {kKindEthernet, 40, "LAN"},
    {kKindManual, 30, "IP tay"},
    {kKindOther, 20, "Mạng khác"},
    {kKindWifi, 10, "Wi‑Fi"},  // U+2011 NON-BREAKING HYPHEN, as the pages print it
};
constexpr const char* kUnknownLabel = "Mạng khác";

const KindRow* find(std::string_view kind) {
  for (const auto& r : kKinds)
    if (r.kind == kind) return &r;
  return nullptr;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}
}  // namespace

int kindPriority(std::string_view kind) {
  const auto* r = find(kind);
  return r ? r->priority : 0;
}

std::string kindLabel(std::string_view kind) {
  const auto* r = find(kind);
  return r ? r->label : kUnknownLabel;
}

bool isKnownKind(std::string_view kind) { return find(kind) != nullptr; }

std::string classifyName(std::string_view name, std::string_view desc) {
  std::string text = toLowerASCII(std::string(name) + " " + std::string(desc));
  std::string lname = toLowerASCII(name);
  if (containsAny(text, {"thunderbolt"})) return std::string(kKindThunderbolt);
  // Tested before the virtual words, so "Wi-Fi Direct Virtual Adapter" counts as Wi-Fi. The "wl"
  // prefix looks at the name alone and catches names such as "wlp3s0".
  if (containsAny(text, {"wi-fi", "wifi", "wireless", "wlan", "802.11"}) || startsWith(lname, "wl"))
    return std::string(kKindWifi);
  // Short words such as "tun" are tested only as name prefixes, since as substrings they would
  // also match inside unrelated words.
  if (containsAny(text, {"virtual", "vmware", "vethernet", "hyper-v", "vpn", "tailscale", "zerotier",
                         "bluetooth", "docker"}) ||
      startsWith(lname, "utun") || startsWith(lname, "tun") || startsWith(lname, "tap") ||
      containsAny(text, {"loopback"}))
    return std::string(kKindOther);
  return std::string(kKindEthernet);
}

}  // namespace cuebolt::netx
