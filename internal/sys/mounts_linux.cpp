#include "sys/mounts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/locks.h"
#include "base/text.h"
#include "match/unicode.h"

namespace cuebolt::sys {

namespace {

std::string forwardSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The remote path of a source below its host, as segments: "//h/share/a" gives
// share, a; "h:/export/a" gives export, a.
std::vector<std::string> remoteSegments(std::string_view source) {
  std::string s = forwardSlashes(source);
  std::string_view path;
  if (startsWith(s, "//")) {
    std::string_view rest = std::string_view(s).substr(2);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else if (auto at = s.find('@'); at != std::string::npos && s.find('/') != std::string::npos) {
    std::string_view rest = std::string_view(s).substr(at + 1);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else if (auto c = s.find(":/"); c != std::string::npos) {
    path = std::string_view(s).substr(c + 2);
  }
  std::vector<std::string> segs;
  for (auto& seg : split(path, '/'))
    if (!seg.empty() && seg != ".") segs.push_back(percentDecodeSegment(seg));
  return segs;
}

// Undoes the octal escapes (\040 for a space) of mountinfo fields.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool isNetworkType(std::string_view t) {
  return t == "cifs" || t == "smb3" || t == "nfs" || t == "nfs4" || t == "fuse.sshfs";
}

}  // namespace

std::string normalPath(std::string_view path) {
  if (path.empty()) return {};
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && endsWith(s, "/")) s.pop_back();
  return s;
}

std::optional<std::string> under(std::string_view path, std::string_view root) {
  if (path == root) return std::string();
  std::string prefix(root);
  if (!endsWith(prefix, "/")) prefix += '/';
  if (path.size() > prefix.size() && startsWith(path, prefix))
    return std::string(path.substr(prefix.size()));
  return std::nullopt;
}

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  for (auto& line : split(text, '\n')) {
    std::vector<std::string> f;
    for (auto& x : split(line, ' '))
      if (!x.empty()) f.push_back(x);
    // id parent dev root point options [optional...] - type source superoptions
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 3) continue;
    if (!isNetworkType(*(dash + 1))) continue;
    auto m = parseSource(unescapeMountField(*(dash + 2)));
    if (!m) continue;
    m->point = normalPath(unescapeMountField(f[4]));
    // A later mount on the same folder hides the earlier one.
    std::erase_if(out, [&](const Mount& o) { return o.point == m->point; });
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<Mount> gvfsMounts(const std::string& dir) {
  std::vector<Mount> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    constexpr std::string_view kPrefix = "smb-share:";
    if (!startsWith(name, kPrefix)) continue;
    std::string server, share;
    for (auto& kv : split(std::string_view(name).substr(kPrefix.size()), ',')) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string key = kv.substr(0, eq), value = percentDecodeSegment(kv.substr(eq + 1));
      if (key == "server") server = value;
      if (key == "share") share = value;
    }
    // A name that would not survive as a path element is not a share.
    if (server.empty() || share.empty() || server.find('/') != std::string::npos ||
        share.find('/') != std::string::npos)
      continue;
    Mount m;
    m.source = "//" + server + "/" + share;
    m.host = server;
    m.share = share;
    m.point = normalPath(it->path().string());
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Mount& a, const Mount& b) { return a.point < b.point; });
  return out;
}

std::string MountTable::localPath(std::string_view path) {
  std::string s = forwardSlashes(path);
  if (!startsWith(s, "//")) return std::string(path);
  std::string host = shareHost(s);
  std::string_view after = std::string_view(s).substr(2);
  auto slash = after.find('/');
  after = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
  // Inside a share ".." stops at the share itself, as it does for Windows.
  std::vector<std::string> segs;
  for (auto& seg : split(after, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segs.size() > 1) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  auto notMounted = [&] {
    std::string shown = "\\\\" + host + (segs.empty() ? "" : "\\" + segs.front());
    return Error(ErrShareNotMounted,
                 fmt::format("thư mục chia sẻ {} chưa được gắn (mount) vào máy này", shown));
  };
  if (host.empty() || segs.empty()) throw notMounted();

  const Mount* best = nullptr;
  size_t bestLen = 0;
  auto all = mounts();
  for (auto& m : all) {
    // Windows compares share and host names without case, and gvfs writes them in
    // lower case ("share=đêm%20diễn" for \\host\Đêm Diễn): full Unicode folding.
    if (!match::equalFold(m.host, host)) continue;
    auto remote = remoteSegments(m.source);
    if (remote.empty() || remote.size() > segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < remote.size() && same; ++i) same = match::equalFold(remote[i], segs[i]);
    if (same && remote.size() > bestLen) {
      best = &m;
      bestLen = remote.size();
    }
  }
  if (!best) throw notMounted();
  std::string out = best->point;
  for (size_t i = bestLen; i < segs.size(); ++i) {
    if (!endsWith(out, "/")) out += '/';
    out += segs[i];
  }
  return out;
}

MountTable& systemMounts() {
  // Never destroyed: a share probe that outlived its caller's limit may still be
  // reading the table while the process exits.
  static MountTable& table = *new MountTable([] {
    const char* test = std::getenv("BOLTCUE_TEST_MOUNTS");
    if (test && *test) return testMounts(test);
    std::vector<Mount> out;
    try {
      out = parseMountInfo(readFile("/proc/self/mountinfo"));
    } catch (const Error&) {
    }
    // gvfs keeps its folders in the session's runtime folder; listing it asks the
    // local gvfs daemon only, never the server behind a share.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : fmt::format("/run/user/{}", ::getuid());
    for (auto& m : gvfsMounts(base + "/gvfs")) out.push_back(std::move(m));
    return out;
  });
  return table;
}

}  // namespace cuebolt::sys
