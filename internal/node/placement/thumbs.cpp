// The thumbnail cache of the manager. A page that shows hundreds of cells asks for
// every picture at once; the cache and the pacing keep that from flooding
// Resolume's web server, which also serves the show's own controls. Fetches run
// one at a time, each `thumbGap` after the previous one ended, so they reach
// Resolume at least that far apart whatever the network did to each of them; a
// request that waited for its turn while another fetched the same key takes the
// cached picture instead of fetching again.
//
// A cached picture lives under "layer/clip/pathKey(file)/v": a new file in the cell
// or a new version token from the page is a new key. Only bytes that are a picture
// by their first bytes are kept and served: a page shows them on this node's
// address, so nothing that a browser could run may pass as a thumbnail.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/locks.h"
#include "base/text.h"
#include "match/names.h"
#include "node/placement/resmgr.h"

namespace cuebolt::node {
namespace {

// Larger answers are not thumbnails; they are not held either.
constexpr size_t kMaxPictureBytes = 4u << 20;

// The type of a picture by its signature (the image rows of the MIME sniffing
// standard, BMP included); empty for anything else.
std::string pictureType(std::string_view b) {
  if (startsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && startsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (startsWith(b, "BM")) return "image/bmp";
  return "";
}

}  // namespace

ResMgr::Picture ResMgr::thumb(const Context& ctx, int layer, int clip, const std::string& v) {
  if (!online()) throw notConnected();
  std::string path;
  {
    ReaderLock g(mu_);
    for (const auto& s : slots_)
      if (s.layer == layer && s.clip == clip) {
        path = s.path;
        break;
      }
  }
  const std::string key = fmt::format("{}/{}/{}/{}", layer, clip, match::pathKey(path), v);
  auto cached = [&]() -> std::optional<Picture> {
    MutexLock g(thumbMu_);
    auto it = thumbs_.find(key);
    if (it != thumbs_.end() && now() - it->second.at < timing.thumbLife) return it->second.pic;
    return std::nullopt;
  };
  if (auto pic = cached()) return *pic;

  // One fetch at a time, each starting the gap after the previous one ended, so
  // that the requests reach Resolume that far apart however long each took.
  if (!thumbTurn_.acquire(ctx)) throw ctx.err();
  Gate::Slot turn(&thumbTurn_);
  if (auto pic = cached()) return *pic;  // fetched by the request before this one
  Duration wait{};
  {
    MutexLock g(thumbMu_);
    wait = thumbNext_ - now();
  }
  if (wait > Duration::zero() && !nap(ctx, wait)) throw ctx.err();
  struct Next {
    ResMgr& m;
    ~Next() {
      MutexLock g(m.thumbMu_);
      m.thumbNext_ = m.now() + std::chrono::duration_cast<Clock::duration>(m.timing.thumbGap);
    }
  };

  Picture pic;
  {
    Next next{*this};
    pic.data = c_.thumbnail(ctx, layer, clip);
  }
  pic.type = pic.data.size() <= kMaxPictureBytes ? pictureType(pic.data) : "";
  if (pic.type.empty()) throw Error(ErrNoPicture, ErrNoPicture.name);

  MutexLock g(thumbMu_);
  // Room for a new key: the entry fetched longest ago goes.
  if (!thumbs_.count(key) && thumbs_.size() >= kThumbEntries) {
    auto oldest = thumbs_.begin();
    for (auto it = thumbs_.begin(); it != thumbs_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    thumbs_.erase(oldest);
  }
  thumbs_[key] = ThumbEntry{pic, now()};
  return pic;
}

}  // namespace cuebolt::node
