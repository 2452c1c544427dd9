#pragma once
// The handlers of the route table, grouped by concern in api_*.cpp files. Each
// takes the node it serves.
#include "base/http.h"

namespace cuebolt::node {

class Node;
using http::Request;
using http::ResponseWriter;

// Pages.
void servePage(Node& n, ResponseWriter& w, Request& r);

// Sign-in and passwords.
void uWhoami(Node& n, ResponseWriter& w, Request& r);
void uLogin(Node& n, ResponseWriter& w, Request& r);
void uLogout(Node& n, ResponseWriter& w, Request& r);
void uPassword(Node& n, ResponseWriter& w, Request& r);

}  // namespace cuebolt::node
