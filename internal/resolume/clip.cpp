/*
 * Picks single facts out of a clip's loosely shaped JSON, treating absent or oddly typed fields as
 * "not there". Walking nested objects and taking a text are separate steps, and the clip-level
 * readers build on them. A missing part travels on as a null pointer, which the text reader turns
 * into an empty string, so no checks are needed between the steps.
 */
#include "resolume/clip.h"

#include <cmath>

#include "base/text.h"
#include "resolume/client.h"

namespace cuebolt::resolume {

const Json* child(const Json& obj, std::initializer_list<const char*> keys) {
  const Json* cur = &obj;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end() || !it->is_object()) return nullptr;
    cur = &*it;
  }
  return cur->is_object() ? cur : nullptr;
}

std::string strField(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return "";
  auto it = obj->find(key);
  if (it == obj->end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto v = it->find("value");
    if (v != it->end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

bool isLeaf(const Json* obj) { return obj && obj->is_object() && obj->contains("value") && obj->contains("valuetype"); }

int64_t numID(const Json& v) {
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Written as a negated range test so that NaN fails it too. The limits lie just inside the
    // int64 range, which keeps the cast below defined; 12.9 gives 12, 1e19 gives 0.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return decimalOf(v);
}

std::string clipName(const Json& clip) { return strField(&clip, "name"); }
std::string clipConnected(const Json& clip) { return strField(&clip, "connected"); }

bool clipSelected(const Json& clip) {
  const Json* sel = child(clip, {"selected"});
  if (!sel) return false;
  auto v = sel->find("value");
  return v != sel->end() && v->is_boolean() && v->get<bool>();
}

std::string clipPath(const Json& clip) {
  std::string p = strField(child(clip, {"video", "fileinfo"}), "path");
  if (p.empty()) p = strField(child(clip, {"audio", "fileinfo"}), "path");
  return p;
}

bool isEmptyClip(const Json& clip) { return clip.is_object() && iequalsASCII(clipConnected(clip), "Empty"); }

bool loadedAll(const Client& c, const Json& clip, const std::string& file) {
  std::string v = strField(child(clip, {"video", "fileinfo"}), "path");
  std::string a = strField(child(clip, {"audio", "fileinfo"}), "path");
  // Without this, a clip with no file at all would pass both tests below.
  if (v.empty() && a.empty()) return false;
  return (v.empty() || c.samePath(v, file)) && (a.empty() || c.samePath(a, file));
}

bool fileMissing(const Json& clip) {
  for (const char* part : {"video", "audio"}) {
    const Json* fi = child(clip, {part, "fileinfo"});
    if (!fi || strField(fi, "path").empty()) continue;
    auto e = fi->find("exists");
    // Only an explicit false counts; a track that has a path but no "exists" flag is not reported
    // as missing.
    if (e != fi->end() && e->is_boolean() && !e->get<bool>()) return true;
  }
  return false;
}

}  // namespace cuebolt::resolume
