// The comparison of a received file with the files of the cells it replaces.
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "match/names.h"
#include "media/info.h"
#include "media/probe.h"
#include "node/placement/placer.h"

namespace cuebolt::node {

MediaCheck Placer::mediaCheck(const std::string& path, const std::vector<match::Slot>& slots, bool approved) {
  MediaCheck out;
  media::Info neu;
  try {
    neu = media::probe(path);
  } catch (const std::exception& e) {
    // A movie, sound or picture that cannot be read is damaged or still being
    // written; a file of another kind simply goes in without a comparison.
    if (!media::checkable(path)) return out;
    out.diff = "file mới bị lỗi / chưa render xong (" + errorText(e) + ")";
    out.mismatch = true;
    out.broken = true;
    return out;
  }
  out.media = neu.string();

  std::set<std::string> probed;
  std::vector<std::string> texts;
  std::set<std::string> listed;
  for (auto& s : slots) {
    if (s.path.empty() || hasControl(s.path)) continue;
    // Several cells often play one file: it is read and listed once.
    std::string key = match::pathKey(s.path);
    if (probed.count(key) || !pathHere(s.path)) continue;
    probed.insert(key);
    media::Info old;
    try {
      old = media::probe(s.path);
    } catch (const std::exception&) {
      continue;
    }
    if (!old.valid) continue;
    auto d = media::compareWhy(old, neu);
    if (d.text.empty()) continue;
    // A different decode class is what the operator approves by sending; a
    // different picture size changes the show whoever sent it.
    if (d.sizeDiffers || (d.classDiffers && !approved)) out.mismatch = true;
    if (listed.insert(d.text).second) texts.push_back(d.text);
  }
  out.diff = join(texts, "; ");
  return out;
}

}  // namespace cuebolt::node
