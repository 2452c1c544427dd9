// Resolume's REST replies as the client reads them: a layer of the composition scan,
// a clip object, the product record and the selected clip; and the file paths in
// them as they are moved between this machine's and Resolume's form.
#include "base/json.h"
#include "fuzz.h"
#include "resolume/clip.h"
#include "resolume/client.h"
#include "resolume/pathmap.h"
#include "resolume/scan.h"
#include "resolume/uri.h"

using namespace cuebolt;
using namespace cuebolt::resolume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  static const PathMap kMap{{"/mnt/show", "//nas/show"}, "D:\\Show"};

  fuzz::refusedWithError([&] {
    for (const auto& s : readLayer(in, 3, [](const std::string& p) { return kMap.toLocal(p); })) {
      (void)kMap.toRemote(s.path);
      (void)kMap.canon(s.path);
      (void)kMap.outside(s.path);
      (void)kMap.samePath(s.path, s.name);
      (void)fileUri(s.path);
      (void)fileUriPlain(s.path);
    }
  });

  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return 0;
  (void)decimalOf(memberOf(j, "id"));
  (void)numID(memberOf(j, "id"));
  (void)clipName(j);
  (void)clipConnected(j);
  (void)clipSelected(j);
  (void)clipPath(j);
  (void)isEmptyClip(j);
  (void)fileMissing(j);
  (void)isLeaf(child(j, {"video", "fileinfo"}));
  (void)paramString(memberOf(j, "name"));
  fuzz::refusedWithError([&] {
    Product p;
    field(j, "name", p.name);
    field(j, "major", p.major);
    field(j, "minor", p.minor);
    field(j, "micro", p.micro);
    field(j, "revision", p.revision);
    (void)p.string();
  });
  return 0;
}
