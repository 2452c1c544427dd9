/*
 * Walks the composition over REST from layer 1 upwards and turns each layer reply into slots for
 * the cells that hold a file. Client::scan drives the loop: fetch a layer, retry transient
 * failures, pass the body to readLayer, then pause in proportion to the request time. The number
 * of layers is not asked for; a status such as 404 marks the end. readLayer checks the reply's
 * shapes before it extracts anything, so a malformed layer fails the scan instead of yielding half
 * its slots.
 */
#include "resolume/scan.h"

#include <thread>

#include "base/text.h"
#include "resolume/client.h"

namespace cuebolt::resolume {

namespace {

// Ends the walk when a server keeps answering for higher and higher layer numbers.
constexpr int kMaxLayers = 1000;

std::string replaceAll(std::string_view s, char from, const std::string& to) {
  std::string out;
  for (char c : s) {
    if (c == from)
      out += to;
    else
      out.push_back(c);
  }
  return out;
}

[[noreturn]] void badType(const char* what) { throw Error(std::string("sai kiểu dữ liệu của ") + what); }

// Checks the shapes the scan reads of a layer reply; anything else is ignored.
void checkLayer(const Json& layer) {
  if (!layer.is_object()) badType("layer");
  auto clips = layer.find("clips");
  if (clips == layer.end() || clips->is_null()) return;
  if (!clips->is_array()) badType("clips");
  for (const auto& clip : *clips) {
    // A null entry is allowed here; readLayer skips it but still counts its position.
    if (clip.is_null()) continue;
    if (!clip.is_object()) badType("clip");
    if (auto id = clip.find("id"); id != clip.end() && !id->is_null() && !id->is_number() && !id->is_string())
      badType("id");
    if (auto c = clip.find("connected"); c != clip.end() && !c->is_null() && !c->is_object()) badType("connected");
    for (const char* part : {"video", "audio"}) {
      auto t = clip.find(part);
      if (t == clip.end() || t->is_null()) continue;
      if (!t->is_object()) badType(part);
      auto fi = t->find("fileinfo");
      if (fi == t->end() || fi->is_null()) continue;
      if (!fi->is_object()) badType("fileinfo");
      if (auto p = fi->find("path"); p != fi->end() && !p->is_null() && !p->is_string()) badType("path");
    }
  }
}

// Each missing step gives "", which lets readLayer fall back from the video track to the audio
// track.
std::string trackPath(const Json& clip, const char* part) {
  auto t = clip.find(part);
  if (t == clip.end() || !t->is_object()) return "";
  auto fi = t->find("fileinfo");
  if (fi == t->end() || !fi->is_object()) return "";
  auto p = fi->find("path");
  return p != fi->end() && p->is_string() ? p->get<std::string>() : "";
}

}  // namespace

std::string paramString(const Json& raw) {
  if (raw.is_string()) return raw.get<std::string>();
  if (raw.is_object()) {
    auto v = raw.find("value");
    if (v != raw.end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

// A prefix test, not a substring test: "Connected & previewing" is live, "Disconnected" is not.
bool isLive(std::string_view connected) { return startsWith(toLowerASCII(trimSpace(connected)), "connected"); }

std::string layerTitle(std::string_view name, int layer) {
  std::string t = trimSpace(name);
  if (t.empty()) return "Layer " + std::to_string(layer);
  // "Cam #" on layer 3 becomes "Cam 3".
  return replaceAll(t, '#', std::to_string(layer));
}

Duration scanPause(Duration d) {
  // A 20 ms read gives 30 ms, raised to 60 ms; 200 ms gives 300 ms; 800 ms gives 1.2 s, cut to 1
  // s.
  Duration p = d * 3 / 2;
  return std::clamp<Duration>(p, 60ms, 1s);
}

std::vector<match::Slot> readLayer(std::string_view body, int layer,
                                   const std::function<std::string(const std::string&)>& toLocal) {
  Json reply;
  try {
    reply = Json::parse(body);
    // Inside the try so that shape errors, like parse errors, get the layer number put in front.
    checkLayer(reply);
  } catch (const std::exception& e) {
    throw Error("layer " + std::to_string(layer) + ": JSON lỗi: " + errorText(e));
  }
  std::vector<match::Slot> slots;
  std::string title = layerTitle(paramString(reply.value("name", Json())), layer);
  if (auto clips = reply.find("clips"); clips != reply.end() && clips->is_array()) {
    int j = 0;
    for (const auto& clip : *clips) {
      // Counted before any skip, so the clip number stays the 1-based cell position: [null, file]
      // yields clip 2.
      ++j;
      if (!clip.is_object()) continue;
      std::string connected;
      if (auto c = clip.find("connected"); c != clip.end() && c->is_object()) {
        auto v = c->find("value");
        if (v != c->end() && v->is_string()) connected = v->get<std::string>();
      }
      // An empty cell is dropped even if its reply still carries a path.
      if (iequalsASCII(connected, "Empty")) continue;
      std::string p = trackPath(clip, "video");
      if (p.empty()) p = trackPath(clip, "audio");
      if (p.empty()) continue;
      match::Slot s;
      s.layer = layer;
      s.clip = j;
      s.clipId = decimalOf(memberOf(clip, "id"));
      s.name = paramString(clip.value("name", Json()));
      s.path = toLocal(p);
      s.live = isLive(connected);
      s.layerName = title;
      slots.push_back(std::move(s));
    }
  }
  return slots;
}

ScanResult Client::scan(const Context& ctx, const std::function<void(int)>& progress) {
  auto started = Clock::now();
  ScanResult res;
  for (int i = 1; i <= kMaxLayers; ++i) {
    const std::string path = "/composition/layers/" + std::to_string(i);
    std::string body;
    std::exception_ptr err;
    auto t = Clock::now();
    auto attempt = [&] {
      err = nullptr;
      try {
        body = request(ctx, "GET", path, "", "", 30s);
      } catch (...) {
        err = std::current_exception();
      }
    };
    attempt();
    // At most two retries, after 400 ms and 800 ms; a non-transient error leaves the loop at once.
    for (int retry = 1; err && transient(err) && retry <= 2 && !ctx.done(); ++retry) {
      // A short breath for a busy Resolume; deliberately not cut short, as the
      // request after it notices a cancellation anyway.
      std::this_thread::sleep_for(400ms * retry);
      // Restarted so that the pause and maxLayerMs reflect the last attempt, without failed tries
      // and sleeps.
      t = Clock::now();
      attempt();
    }
    Duration d = Clock::now() - t;
    if (err) {
      // Past the last layer. On layer 1 this gives an empty result with layers at 0, not an error.
      if (isStatus(err, {400, 404, 410, 422})) break;
      std::rethrow_exception(err);
    }
    res.bytes += static_cast<int64_t>(body.size());
    res.maxLayerMs = std::max<int64_t>(res.maxLayerMs, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());

    for (auto& slot : readLayer(body, i, [this](const std::string& p) { return toLocal(p); }))
      res.slots.push_back(std::move(slot));
    res.layers = i;
    if (progress) progress(i);
    // Cancellation throws, so the caller gets no partial result.
    if (!ctx.sleep(scanPause(d))) throw ctx.err();
  }
  res.clips = static_cast<int>(res.slots.size());
  res.took = Clock::now() - started;
  return res;
}

}  // namespace cuebolt::resolume
