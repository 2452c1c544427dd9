#pragma once
#include "base/http.h"

namespace cuebolt::node {

class Logger;

// The outermost wrapper of every node's router: an Error a handler lets escape
// becomes its status and text; any other fault is logged with its stack and
// answered 500 in a form peers and pages read like any error reply.
http::Handler recoverMW(Logger& log, http::Handler h);

}  // namespace cuebolt::node
