#pragma once
// The body of an item command, from a page (POST /ui/cmd) or a peer
// (POST /api/v1/cmd): which machine runs it ("" = this one), on which job and file
// (idx < 0 = every file of the job), what to do and with what.
#include <cstdint>
#include <string>

#include "base/json.h"

namespace cuebolt::node {

struct CmdReq {
  std::string node;
  std::string job;
  int64_t idx = 0;
  std::string action;
  std::string arg;
  static constexpr auto kFields = std::tuple{
      field("node", &CmdReq::node),
      field("job", &CmdReq::job),
      field("idx", &CmdReq::idx),
      field("action", &CmdReq::action),
      field("arg", &CmdReq::arg),
  };
};

// The command in a body already read (a page's command for another machine is passed
// on as it came). Throws Error 400 "sai định dạng" for a body that is not an object
// or has a field of the wrong type.
inline CmdReq readCmd(const Json& body) {
  CmdReq c;
  try {
    if (!body.is_object()) throw Error("sai định dạng", 400);
    readJSONValue(body, c);
  } catch (const Error&) {
    throw Error("sai định dạng", 400);
  }
  return c;
}

}  // namespace cuebolt::node
