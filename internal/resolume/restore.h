#pragma once
// Clip settings restore, used by clip replacement: after a cell got a new file, the
// old clip's transport type, effects, clip parameters, transport controls, video
// parameters, mixer, audio volume and pan, dashboard and effect parameters are
// copied onto the new clip. Only differences are written: by parameter id while
// Resolume accepts that, otherwise as one nested write of the clip and one write of
// the effects list per effect group. Nothing here fails a replacement: problems
// become warnings and log lines.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "resolume/replace.h"

namespace cuebolt::resolume {

class Client;

// One parameter found in a clip (or effect) object.
struct Leaf {
  std::vector<std::string> path;  // keys down to the parameter object
  int64_t id = 0;
  std::string vtype;
  Json value;
};

// One parameter write.
struct ParamChange {
  std::string label;
  Leaf cur;    // the parameter on the new clip: where the write goes
  Json want;   // the old clip's value
  int eff = -1;         // index in its effect list; -1 outside effects
  std::string kind;     // effect group ("video", "audio"); "video" outside effects; "" for single writes
};

// Every parameter object below obj, keyed by the slash-joined path.
void flatten(const Json* obj, const std::vector<std::string>& prefix, std::map<std::string, Leaf>& out);
// Numbers closer than 1e-6 are equal; anything else must be deeply equal.
bool sameValue(const Json& a, const Json& b);
std::vector<Json> effectsOf(const Json& clip, const std::string& group);
std::string effectName(const Json& effect);

// Hands one line to the replacement's log, when it has one.
void logLine(const ReplaceOptions& opt, const std::string& line);

// Copies the old clip's settings onto the new one; returns the number of settings
// written and the warnings.
std::pair<int, std::vector<std::string>> restore(Client& c, const Context& ctx, int layer, int clip,
                                                 const Json& oldClip, Json newClip, const ReplaceOptions& opt);
// Writes the changes onto the clip read as current; returns how many were written.
int applyChanges(Client& c, const Context& ctx, int layer, int clip, const Json& current,
                 const std::vector<ParamChange>& changes, const ReplaceOptions& opt);

}  // namespace cuebolt::resolume
