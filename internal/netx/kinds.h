#pragma once
// Link kinds: how a peer is reached. A kind is a plain text compared exactly; its
// priority orders links (highest first) and its label is what pages and the log
// show. Interfaces are classified as "thunderbolt", "direct", "ethernet", "wifi" or
// "other"; "manual" is given only to a typed-in address that no local subnet holds.
#include <string>
#include <string_view>

namespace cuebolt::netx {

inline constexpr std::string_view kKindThunderbolt = "thunderbolt";
inline constexpr std::string_view kKindDirect = "direct";
inline constexpr std::string_view kKindEthernet = "ethernet";
inline constexpr std::string_view kKindManual = "manual";
inline constexpr std::string_view kKindOther = "other";
inline constexpr std::string_view kKindWifi = "wifi";

// 50, 45, 40, 30, 20, 10 in the order above; 0 for any other text.
int kindPriority(std::string_view kind);
// The display label; "Mạng khác" for "other" and for any unknown text.
std::string kindLabel(std::string_view kind);
// Whether kind is one of the six kinds above.
bool isKnownKind(std::string_view kind);

// The kind of an adapter from its name and description (the adapter list's text):
// keywords decide, by plain substring of the lower-cased "name description", in
// the order thunderbolt, Wi-Fi, virtual/tunnel, else "ethernet".
std::string classifyName(std::string_view name, std::string_view desc);

}  // namespace cuebolt::netx
