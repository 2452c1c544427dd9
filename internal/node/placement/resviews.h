#pragma once
// What this node tells pages and peers about its Resolume clip index: the index
// view, how it would place a file name, and the helpers that turn a resolution
// into cell labels and candidates.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "match/index.h"
#include "node/common/records.h"

namespace cuebolt::node {

class ConfigStore;
class ResMgr;
class Placer;

// How one machine would place a file name.
struct ResolveView {
  std::string node;
  std::string name;  // the machine's name
  std::string kind;
  std::string reason;
  std::vector<std::string> slots;  // omitted when empty
  std::vector<std::string> files;  // omitted when empty
  std::vector<Cand> cands;         // omitted when empty
  std::string err;                 // omitted when empty
  static constexpr auto kFields = std::tuple{
      field("node", &ResolveView::node),
      field("name", &ResolveView::name),
      field("kind", &ResolveView::kind),
      field("reason", &ResolveView::reason),
      field("slots", &ResolveView::slots, IfEmpty::Omit),
      field("files", &ResolveView::files, IfEmpty::Omit),
      field("cands", &ResolveView::cands, IfEmpty::Omit),
      field("err", &ResolveView::err, IfEmpty::Omit),
  };
};

// This node's clip index as pages and peers read it.
OJson indexView(const ResMgr& res, ConfigStore& cfg);
// How this node would place a file of that name; failures are told in err.
ResolveView resolveView(ResMgr& rm, Placer& placer, ConfigStore& cfg, const Context& ctx, const std::string& fileName);

// The text with only "%", "&", "+", space, "#" and "?" escaped, for a query value.
std::string urlQuery(std::string_view text);

}  // namespace cuebolt::node
