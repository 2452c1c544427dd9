#pragma once
// Page serving: the pages of the node, answered for every GET path no other route
// takes.
//
// RULE: pages read only the configuration; what they show of jobs, peers and
// Resolume comes to the browser through the page API, never through this folder.
#include "base/http.h"

namespace cuebolt::node {

class ConfigStore;

void servePage(ConfigStore& cfg, http::ResponseWriter& w, http::Request& r);

}  // namespace cuebolt::node
