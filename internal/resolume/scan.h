#pragma once
// The composition scan: the clip cells that hold files, read over REST layer by
// layer. It is what the node knows of the composition when the live websocket
// mirror is not available or not current.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "match/index.h"

namespace cuebolt::resolume {

using cuebolt::fromJSON;
using cuebolt::toOJson;

struct ScanResult {
  std::vector<match::Slot> slots;  // every cell that holds a file, layer by layer, clip by clip; not written
  int layers = 0;                  // the last layer read
  int clips = 0;                   // the number of slots
  std::chrono::nanoseconds took{};
  int64_t maxLayerMs = 0;  // the longest single layer request
  int64_t bytes = 0;       // reply bytes read
  static constexpr auto kFields = std::tuple{
      field("layers", &ScanResult::layers),
      field("clips", &ScanResult::clips),
      field("took", &ScanResult::took),
      field("maxLayerMs", &ScanResult::maxLayerMs),
      field("bytes", &ScanResult::bytes),
  };
};

// The text of a raw name value: a JSON text, or the text under "value" of an
// object; anything else (null, numbers, objects without a text) gives "".
std::string paramString(const Json& raw);
// A connected state that begins with "connected" (trimmed, any case) is on air.
bool isLive(std::string_view connected);
// The layer's name with every "#" replaced by its number; "Layer N" when unnamed.
std::string layerTitle(std::string_view name, int layer);
// The cells that hold a file in Resolume's reply for one layer, with their paths
// turned into this machine's by toLocal. Throws Error when the reply is not JSON or
// a value the scan reads has the wrong type.
std::vector<match::Slot> readLayer(std::string_view body, int layer,
                                   const std::function<std::string(const std::string&)>& toLocal);

// The pause after a layer read that took d: 1.5 × d, within 60 ms and 1 s, so a busy
// Resolume is not flooded while a quiet one is read quickly.
Duration scanPause(Duration d);

}  // namespace cuebolt::resolume
