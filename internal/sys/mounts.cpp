/*
 * Splits remote names into host and share, and answers from a cached list which mount holds a
 * path. Both the test list and the Windows drive list go through parseSource, whose result has no
 * mount point until the caller fills it in. MountTable gets its list from the loader it was given;
 * mountOf and shareHost work on the copy that mounts() returns, so the lock is not held while
 * paths are compared.
 */
#include "sys/mounts.h"

#include <algorithm>

#include "base/text.h"
#include "match/unicode.h"
#include "sys/winpath.h"

namespace cuebolt::sys {

namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host part of a server form ("user@host:port"): user and port dropped, an IPv6
// address taken out of its brackets.
std::string hostOf(std::string_view part) {
  // The last @ counts, so a user name may contain one itself: "a@b@nas" gives nas.
  if (auto at = part.rfind('@'); at != std::string_view::npos) part = part.substr(at + 1);
  if (startsWith(part, "[")) {
    auto close = part.find(']');
    return std::string(close == std::string_view::npos ? part.substr(1) : part.substr(1, close - 1));
  }
  // Exactly one colon marks a port: "nas:445" gives nas, while a bare IPv6 address such as fe80::1
  // has more and stays whole.
  if (std::count(part.begin(), part.end(), ':') == 1) return std::string(part.substr(0, part.find(':')));
  return std::string(part);
}

}  // namespace

std::string percentDecodeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two digits after the sign; for "a%20b%2" the whole input comes back, the
    // part already decoded included.
    if (i + 2 >= s.size()) return std::string(s);
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<Mount> parseSource(std::string_view source) {
  Mount m;
  m.source = std::string(source);
  std::string s = slashes(source);
  std::string_view server;
  // Leading slashes are tested before the @, so that "//nas/a@b" is not cut at a folder name.
  if (startsWith(s, "//")) {
    server = std::string_view(s).substr(2);
  } else if (auto at = s.find('@'); at != std::string::npos && s.find('/') != std::string::npos) {
    // "me@nas:/media/x" leaves "nas:/media/x"; hostOf then drops the lone colon after nas, and the
    // share becomes media.
    server = std::string_view(s).substr(at + 1);
  } else if (auto c = s.find(":/"); c != std::string::npos) {
    m.host = s.substr(0, c);
    std::string_view rest = std::string_view(s).substr(c + 2);
    while (startsWith(rest, "/")) rest.remove_prefix(1);
    while (endsWith(rest, "/")) rest.remove_suffix(1);
    m.share = std::string(rest);
    if (m.host.empty()) return std::nullopt;
    return m;
  } else {
    return std::nullopt;
  }
  auto slash = server.find('/');
  m.host = hostOf(server.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view rest = server.substr(slash + 1);
    m.share = percentDecodeSegment(rest.substr(0, rest.find('/')));
  }
  if (m.host.empty()) return std::nullopt;
  return m;
}

std::vector<Mount> testMounts(std::string_view value) {
  std::vector<Mount> out;
  for (auto& raw : split(value, ';')) {
    std::string entry = trimSpace(raw);
    // Only the first = separates, so a source may hold further ones.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string point = entry.substr(0, eq), source = entry.substr(eq + 1);
    if (point.empty() || source.empty()) continue;
    auto m = parseSource(source);
    if (!m) continue;
    m->point = normalPath(point);
    out.push_back(std::move(*m));
  }
  return out;
}

MountTable::MountTable(Loader load, Now now) : load_(std::move(load)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

std::vector<Mount> MountTable::mounts() {
  MutexLock lk(mu_);
  auto now = now_();
  if (!filled_ || now - at_ > std::chrono::seconds(10)) {
    // The lock stays held during the load, so waiting readers find the fresh list. If the loader
    // throws, filled_ and at_ are untouched and the next reader that finds the list stale tries
    // again.
    mounts_ = load_();
    at_ = now;
    filled_ = true;
  }
  return mounts_;
}

void MountTable::forget() {
  MutexLock lk(mu_);
  filled_ = false;
}

std::optional<MountTable::Hit> MountTable::mountOf(std::string_view path) {
  std::string p = normalPath(path);
  auto all = mounts();
  // Longest point first, so "/mnt/a/b" is tried before "/mnt/a"; points of equal length keep the
  // table's order.
  std::stable_sort(all.begin(), all.end(),
                   [](const Mount& a, const Mount& b) { return a.point.size() > b.point.size(); });
  for (auto& m : all)
    if (auto rest = under(p, m.point)) return Hit{m, *rest};
  return std::nullopt;
}

std::string MountTable::shareHost(std::string_view path) {
  std::string s = slashes(path);
  if (startsWith(s, "//")) {
    std::string_view part = std::string_view(s).substr(2);
    part = part.substr(0, part.find('/'));
    if (auto at = part.rfind('@'); at != std::string_view::npos) part = part.substr(at + 1);
    while (!part.empty() && (part.front() == '[' || part.front() == ']')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == '[' || part.back() == ']')) part.remove_suffix(1);
    return std::string(part);
  }
  auto hit = mountOf(path);
  return hit ? hit->mount.host : std::string();
}

std::optional<std::string> windowsUnder(std::string_view path, std::string_view root) {
  std::string r = windowsCleanPath(root);
  if (match::equalFold(path, r)) return std::string();
  std::string prefix = r;
  // A drive root already ends in a backslash, so it is removed before one is added. The separator
  // in the prefix keeps "Z:\media2" from counting as below "Z:\media".
  if (endsWith(prefix, "\\")) prefix.pop_back();
  prefix += '\\';
  if (path.size() > prefix.size() && match::equalFold(path.substr(0, prefix.size()), prefix))
    return std::string(path.substr(prefix.size()));
  return std::nullopt;
}

std::vector<Mount> networkDrives(uint32_t letters, const std::function<unsigned(const std::string&)>& driveType,
                                 const std::function<std::optional<std::string>(const std::string&)>& remoteName) {
  constexpr unsigned kRemoteDrive = 4;  // DRIVE_REMOTE
  std::vector<Mount> out;
  for (int i = 0; i < 26; ++i) {
    if ((letters & (1u << i)) == 0) continue;
    // For i = 25 this gives "Z:", the form remoteName takes, while driveType and the mount point
    // use the root "Z:\".
    std::string drive = std::string(1, static_cast<char>('A' + i)) + ":";
    std::string root = drive + "\\";
    if (driveType(root) != kRemoteDrive) continue;
    auto name = remoteName(drive);
    if (!name) continue;
    auto m = parseSource(*name);
    if (!m) continue;
    m->point = root;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace cuebolt::sys
