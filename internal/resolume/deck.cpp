/*
 * Keeps a grid of clip cells under one reader-writer lock and answers readers with copies taken
 * from it. A load rebuilds the grid together with an index from parameter id to cell; after that,
 * messages find their cell by id or by position, and both ways end in applyLocked, which decides
 * what a new value means. Changes to a cell's shown content stamp it with a raised version, and
 * view compares these stamps with the reader's last one. A message that fills a cell leaves its
 * file unknown until update supplies it.
 */
#include "resolume/deck.h"

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/locks.h"
#include "base/text.h"
#include "resolume/scan.h"

namespace cuebolt::resolume {

namespace {

constexpr size_t kFollowEmptyUpTo = 8000;

// The id of a parameter record: a JSON number or its decimal text.
int64_t paramId(const Json& param) { return decimalOf(memberOf(param, "id")); }

std::string paramStr(const Json& param) {
  const Json& v = memberOf(param, "value");
  return v.is_string() ? v.get<std::string>() : "";
}

std::string fileOf(const Json& track) {
  const Json& p = memberOf(memberOf(track, "fileinfo"), "path");
  return p.is_string() ? p.get<std::string>() : "";
}

// Empty cell: ("", ""). A file: ("f", path). Anything else: ("s", "").
std::pair<std::string, std::string> clipKind(const std::string& connected, const Json& clip) {
  const Json& video = memberOf(clip, "video");
  const Json& audio = memberOf(clip, "audio");
  // "Empty" wins even if the clip still lists a track. Without a connected state, the cell counts
  // as empty only when it has neither a video nor an audio object.
  if (iequalsASCII(connected, "Empty") || (connected.empty() && !video.is_object() && !audio.is_object()))
    return {"", ""};
  std::string path = video.is_object() ? fileOf(video) : "";
  if (path.empty()) path = fileOf(audio);
  if (!path.empty()) return {"f", path};
  return {"s", ""};
}

bool nullOr(const Json& v, bool (*ok)(const Json&)) { return v.is_null() || ok(v); }
bool isParamRec(const Json& v) {
  if (!v.is_object()) return false;
  const Json& id = memberOf(v, "id");
  return id.is_null() || id.is_number() || id.is_string();
}
bool isText(const Json& v) { return v.is_string(); }
template <class F>
bool listOf(const Json& v, F&& each) {
  // A null list passes, and so do null entries inside a list; any other entry must be an object
  // that the given check accepts.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_null() && !(e.is_object() && each(e))) return false;
  return true;
}
bool trackOK(const Json& t) {
  if (!t.is_object()) return false;
  const Json& fi = memberOf(t, "fileinfo");
  return fi.is_null() || (fi.is_object() && nullOr(memberOf(fi, "path"), isText));
}

}  // namespace

// With column 3, "Scene #" becomes "Scene 3" and a blank name becomes "Column 3".
std::string columnTitle(std::string_view name, int column) {
  std::string t = trimSpace(name);
  if (t.empty()) return "Column " + std::to_string(column);
  std::string out;
  for (char ch : t) {
    if (ch == '#')
      out += std::to_string(column);
    else
      out.push_back(ch);
  }
  return out;
}

std::string connPath(int layer, int clip) {
  return "/composition/layers/" + std::to_string(layer) + "/clips/" + std::to_string(clip) + "/connect";
}
std::string namePath(int layer, int clip) {
  return "/composition/layers/" + std::to_string(layer) + "/clips/" + std::to_string(clip) + "/name";
}
std::string byIDPath(int64_t id) { return "/parameter/by-id/" + std::to_string(id); }

// Checks shapes only, and lets null stand for any of the fields. Parameter records need a
// plausible id, but the type of their value is not checked: paramStr reads a value that is not
// text as "".
bool compositionDecodes(const Json& msg) {
  if (!msg.is_object()) return false;
  auto clipOK = [](const Json& c) {
    return nullOr(memberOf(c, "id"), [](const Json& v) { return v.is_number() || v.is_string(); }) &&
           nullOr(memberOf(c, "name"), isParamRec) && nullOr(memberOf(c, "connected"), isParamRec) &&
           nullOr(memberOf(c, "video"), trackOK) && nullOr(memberOf(c, "audio"), trackOK) &&
           nullOr(memberOf(c, "thumbnail"), [](const Json& t) {
             return t.is_object() && nullOr(memberOf(t, "last_update"), isText);
           });
  };
  return listOf(memberOf(msg, "layers"),
                [&](const Json& l) {
                  return nullOr(memberOf(l, "name"), isParamRec) && listOf(memberOf(l, "clips"), clipOK);
                }) &&
         listOf(memberOf(msg, "columns"), [](const Json& c) { return nullOr(memberOf(c, "name"), isParamRec); }) &&
         listOf(memberOf(msg, "decks"), [](const Json& d) {
           return nullOr(memberOf(d, "name"), isParamRec) && nullOr(memberOf(d, "selected"), isParamRec);
         });
}

Place placeOf(std::string_view path) {
  const std::string_view prefix = "/composition/layers/";
  if (!startsWith(path, prefix)) return {};
  auto parts = split(path.substr(prefix.size()), '/');
  // The remainder must be exactly one segment: "/composition/layers/2/clips/5/connect" splits into
  // "2", "clips", "5", "connect" and gives (2, 5, connect).
  if (parts.size() != 4 || parts[1] != "clips") return {};
  auto num = [](const std::string& s, int& out) {
    // At most nine digits, so the largest number, 999999999, fits an int and stoi cannot throw.
    // Zero passes here; cell() turns it away later.
    if (s.empty() || s.size() > 9) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    out = std::stoi(s);
    return true;
  };
  Place p;
  if (!num(parts[0], p.layer) || !num(parts[2], p.clip)) return {};
  p.rest = parts[3];
  p.ok = true;
  return p;
}

// Rows can differ in length, so clip is checked against its own layer's row. The pointer is good
// only while the lock is held, because load rebuilds the rows.
Deck::Cell* Deck::cell(int layer, int clip) {
  if (layer < 1 || layer > static_cast<int>(cells_.size())) return nullptr;
  auto& row = cells_[layer - 1];
  if (clip < 1 || clip > static_cast<int>(row.size())) return nullptr;
  return &row[clip - 1];
}

// Shares the bounds checks of the other overload, which changes nothing itself.
const Deck::Cell* Deck::cell(int layer, int clip) const { return const_cast<Deck*>(this)->cell(layer, clip); }

// Writes the current time in base 36, most significant digit first; 71 would give "1z". The loop
// runs at least once, so the token is never empty, which matters because update takes an empty
// token as "make one".
std::string Deck::newToken() {
  uint64_t n = static_cast<uint64_t>(nowNs());
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

// Holds the writer lock throughout, so readers see either the old grid or the new one. mapPath
// runs under that lock and must not call back into this deck.
void Deck::load(const Json& msg, const PathFn& mapPath) {
  WriterLock g(mu_);
  // All cells of one load share this version. A reader from before the load gets the full grid
  // anyway, because shape rises with it.
  uint64_t v = ++version_;
  ++shape_;
  layers_.clear();
  cells_.clear();
  byParam_.clear();
  size_t widest = 0;
  const Json& layers = memberOf(msg, "layers");
  if (layers.is_array()) {
    int l = 0;
    for (const auto& layer : layers) {
      // Counts every array entry, even one without usable content, so that later entries keep
      // their true position.
      ++l;
      layers_.push_back(layerTitle(paramStr(memberOf(layer, "name")), l));
      std::vector<Cell> row;
      const Json& clips = memberOf(layer, "clips");
      if (clips.is_array()) {
        int c = 0;
        for (const auto& clip : clips) {
          ++c;
          Cell cell;
          std::string connected = paramStr(memberOf(clip, "connected"));
          auto [kind, path] = clipKind(connected, clip);
          cell.c.layer = l;
          cell.c.clip = c;
          cell.c.id = decimalOf(memberOf(clip, "id"));
          cell.c.kind = kind;
          cell.c.on = isLive(connected);
          cell.c.v = v;
          cell.connID = paramId(memberOf(clip, "connected"));
          cell.nameID = paramId(memberOf(clip, "name"));
          // An empty cell keeps its parameter ids but no name, path or picture, so a later message
          // can still find and fill it.
          if (!kind.empty()) {
            cell.c.name = paramStr(memberOf(clip, "name"));
            cell.c.path = !path.empty() && mapPath ? mapPath(path) : path;
            const Json& thumb = memberOf(clip, "thumbnail");
            if (thumb.is_object()) {
              const Json& lu = memberOf(thumb, "last_update");
              cell.c.thumb = lu.is_string() ? lu.get<std::string>() : "";
            }
          }
          // An id of 0 means none was read; indexing it would make cells without ids share one
          // entry.
          if (cell.connID) byParam_[cell.connID] = ParamRef{l, c, false};
          if (cell.nameID) byParam_[cell.nameID] = ParamRef{l, c, true};
          row.push_back(std::move(cell));
        }
      }
      widest = std::max(widest, row.size());
      cells_.push_back(std::move(row));
    }
  }
  const Json& cols = memberOf(msg, "columns");
  // Rows may be longer than the column list: with 3 listed columns and a widest row of 5, the last
  // two titles are "Column 4" and "Column 5".
  size_t ncols = std::max(widest, cols.is_array() ? cols.size() : size_t{0});
  columns_.clear();
  for (size_t j = 0; j < ncols; ++j) {
    std::string name = cols.is_array() && j < cols.size() ? paramStr(memberOf(cols[j], "name")) : "";
    columns_.push_back(columnTitle(name, static_cast<int>(j + 1)));
  }
  name_.clear();
  const Json& decks = memberOf(msg, "decks");
  if (decks.is_array()) {
    for (const auto& d : decks) {
      const Json& sel = memberOf(memberOf(d, "selected"), "value");
      // A sole deck gives its name even when it is not marked as selected.
      if ((sel.is_boolean() && sel.get<bool>()) || decks.size() == 1) name_ = paramStr(memberOf(d, "name"));
    }
  }
  at_ = nowMs();
}

// Needs the writer lock. The returned bool says only that the cell exists; a value that changes
// nothing still gives true, with no flag of what happened set and the version left alone.
std::pair<Change, bool> Deck::applyLocked(int layer, int clip, bool isName, const std::string& value) {
  Change ch;
  ch.layer = layer;
  ch.clip = clip;
  ch.name = isName;
  Cell* cl = cell(layer, clip);
  if (!cl) return {ch, false};
  ch.id = cl->c.id;
  auto& c = cl->c;
  bool changed = false;
  if (isName) {
    // A name sent for an empty cell is ignored, so empty cells stay nameless.
    if (!c.kind.empty() && c.name != value) {
      c.name = value;
      ch.filled = true;
      changed = true;
    }
  } else {
    bool on = isLive(value);
    bool empty = iequalsASCII(value, "Empty");
    if (empty && !c.kind.empty()) {
      c.kind.clear();
      c.name.clear();
      c.path.clear();
      c.thumb.clear();
      c.on = false;
      ch.emptied = true;
      changed = true;
    } else if (!empty && c.kind.empty()) {
      // The message carries no path, so the cell is "s" for now, and filled tells the caller to
      // read the clip. A cell that goes from empty straight to on air reports filled, not
      // liveChanged.
      c.kind = "s";
      c.on = on;
      ch.filled = true;
      changed = true;
    } else if (c.on != on) {
      c.on = on;
      ch.liveChanged = true;
      changed = true;
    }
  }
  // Repeated values do not raise the version, so readers are not sent cells that look the same.
  if (changed) c.v = ++version_;
  return {ch, true};
}

std::pair<Change, bool> Deck::apply(int64_t id, const std::string& value) {
  WriterLock g(mu_);
  auto it = byParam_.find(id);
  if (it == byParam_.end()) return {Change{}, false};
  ParamRef ref = it->second;
  return applyLocked(ref.layer, ref.clip, ref.name, value);
}

std::pair<Change, bool> Deck::applyAt(int layer, int clip, bool isName, const std::string& value) {
  WriterLock g(mu_);
  return applyLocked(layer, clip, isName, value);
}

void Deck::update(int layer, int clip, const std::string& name, const std::string& path, const std::string& kind,
                  const std::string& token) {
  WriterLock g(mu_);
  Cell* cl = cell(layer, clip);
  if (!cl) return;
  auto& c = cl->c;
  // An empty token cannot count as a difference here; when name, path and kind also match, the old
  // picture token stays and readers get nothing new.
  if (c.name == name && c.path == path && c.kind == kind && (token.empty() || token == c.thumb)) return;
  c.name = name;
  c.path = path;
  c.kind = kind;
  c.thumb = token.empty() ? newToken() : token;
  c.v = ++version_;
}

// Does not raise the version, since parameter ids are not part of what view returns.
std::pair<std::vector<int64_t>, bool> Deck::rebind(int layer, int clip, int64_t connID, int64_t nameID) {
  WriterLock g(mu_);
  std::vector<int64_t> fresh;
  bool replaced = false;
  Cell* cl = cell(layer, clip);
  if (!cl) return {fresh, false};
  auto take = [&](int64_t id, int64_t& slot, bool isName) CUEBOLT_REQUIRES(mu_) {
    // An id of 0 means unknown and keeps the old one. A slot going from 11 to 15 drops 11 from the
    // index and reports 15 as new with replaced true; going from 0 to 15 reports it as new only.
    if (id == 0 || id == slot) return;
    if (slot) {
      byParam_.erase(slot);
      replaced = true;
    }
    slot = id;
    byParam_[id] = ParamRef{layer, clip, isName};
    fresh.push_back(id);
  };
  take(connID, cl->connID, false);
  take(nameID, cl->nameID, true);
  return {fresh, replaced};
}

void Deck::touch(int layer, int clip, const std::string& path) {
  WriterLock g(mu_);
  Cell* cl = cell(layer, clip);
  // An empty path matches whatever file the cell holds; otherwise a notice about another file
  // leaves the picture token alone.
  if (!cl || cl->c.kind.empty() || !(path.empty() || path == cl->c.path)) return;
  cl->c.thumb = newToken();
  cl->c.v = ++version_;
}

// Version and cells are read under one lock, so a reader can pass the returned version back as
// since without missing a change made in between.
DeckView Deck::view(uint64_t since, uint64_t shape) const {
  ReaderLock g(mu_);
  DeckView v;
  v.version = version_;
  v.shape = shape_;
  v.live = live_.load();
  v.deck = name_;
  v.at = at_;
  v.full = since == 0 || shape != shape_;
  if (v.full) {
    v.layers = layers_;
    v.columns = columns_;
  }
  for (const auto& row : cells_)
    for (const auto& cl : row)
      if (v.full ? !cl.c.kind.empty() : cl.c.v > since) v.cells.push_back(cl.c);
  return v;
}

bool Deck::ready() const {
  ReaderLock g(mu_);
  return shape_ != 0;
}

std::pair<std::vector<match::Slot>, int> Deck::slots() const {
  ReaderLock g(mu_);
  std::vector<match::Slot> out;
  for (size_t l = 0; l < cells_.size(); ++l) {
    for (const auto& cl : cells_[l]) {
      // Cells of kind "s" are left out: their clip has no known file to offer.
      if (cl.c.kind != "f" || cl.c.path.empty()) continue;
      match::Slot s;
      s.layer = cl.c.layer;
      s.clip = cl.c.clip;
      s.clipId = cl.c.id;
      s.name = cl.c.name;
      s.path = cl.c.path;
      s.live = cl.c.on;
      // load adds one title and one row per layer, so the same index fits both lists.
      s.layerName = layers_[l];
      out.push_back(std::move(s));
    }
  }
  return {out, static_cast<int>(cells_.size())};
}

std::vector<std::string> Deck::subscriptions(bool byPosition) const {
  ReaderLock g(mu_);
  size_t total = 0;
  for (const auto& row : cells_) total += row.size();
  std::vector<std::string> keys;
  for (const auto& row : cells_) {
    for (const auto& cl : row) {
      bool filled = !cl.c.kind.empty();
      // The total counts empty cells too: 20 layers of 100 clips follow all 2000 cells, while 50
      // layers of 200 make 10000 and follow only the filled ones.
      if (!filled && total > kFollowEmptyUpTo) continue;
      if (byPosition)
        keys.push_back(connPath(cl.c.layer, cl.c.clip));
      else if (cl.connID)
        keys.push_back(byIDPath(cl.connID));
      // Empty cells are followed by their connected state only, which is enough to notice a clip
      // arriving.
      if (!filled) continue;
      if (byPosition)
        keys.push_back(namePath(cl.c.layer, cl.c.clip));
      else if (cl.nameID)
        keys.push_back(byIDPath(cl.nameID));
    }
  }
  return keys;
}

int64_t Deck::nameID(int layer, int clip) const {
  ReaderLock g(mu_);
  const Cell* cl = cell(layer, clip);
  return cl ? cl->nameID : 0;
}

// By position the key is built without checking that the cell exists; by id, an unknown cell or id
// gives "". nameID takes the lock itself, so this must not be called with it held.
std::string Deck::nameKey(int layer, int clip, bool byPosition) const {
  if (byPosition) return namePath(layer, clip);
  int64_t id = nameID(layer, clip);
  return id ? byIDPath(id) : "";
}

}  // namespace cuebolt::resolume
