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

// Peer API of jobs (api_peer.cpp).
void hOffer(Node& n, ResponseWriter& w, Request& r);
void hBlob(Node& n, ResponseWriter& w, Request& r);
void hHash(Node& n, ResponseWriter& w, Request& r);
void hEvents(Node& n, ResponseWriter& w, Request& r);
void hCmd(Node& n, ResponseWriter& w, Request& r);

// Routes of running jobs (api_route.cpp).
void uLink(Node& n, ResponseWriter& w, Request& r);
void uRoute(Node& n, ResponseWriter& w, Request& r);
void hReroute(Node& n, ResponseWriter& w, Request& r);
void hRoute(Node& n, ResponseWriter& w, Request& r);
void hRouteGet(Node& n, ResponseWriter& w, Request& r);

// Jobs from the pages (api_jobs.cpp).
void uJob(Node& n, ResponseWriter& w, Request& r);
void uCmd(Node& n, ResponseWriter& w, Request& r);
void uJobDelete(Node& n, ResponseWriter& w, Request& r);
void uProbe(Node& n, ResponseWriter& w, Request& r);

// Sign-in and passwords.
void uWhoami(Node& n, ResponseWriter& w, Request& r);
void uLogin(Node& n, ResponseWriter& w, Request& r);
void uLogout(Node& n, ResponseWriter& w, Request& r);
void uPassword(Node& n, ResponseWriter& w, Request& r);

// Drop boxes.
void uBoxLock(Node& n, ResponseWriter& w, Request& r);
void uSendTo(Node& n, ResponseWriter& w, Request& r);

// Settings.
void uConfigGet(Node& n, ResponseWriter& w, Request& r);
void uConfigSet(Node& n, ResponseWriter& w, Request& r);

// Browser uploads.
void uUpload(Node& n, ResponseWriter& w, Request& r);
void uUploadPart(Node& n, ResponseWriter& w, Request& r);

// Page state and the event stream.
void uState(Node& n, ResponseWriter& w, Request& r);
void uEvents(Node& n, ResponseWriter& w, Request& r);

// The manual peer list and the discovery nudge.
void uPeerAdd(Node& n, ResponseWriter& w, Request& r);
void uPeerRemove(Node& n, ResponseWriter& w, Request& r);
void uPeerExclude(Node& n, ResponseWriter& w, Request& r);
void uKick(Node& n, ResponseWriter& w, Request& r);

// Machine names and song titles.
void hRename(Node& n, ResponseWriter& w, Request& r);
void hSongName(Node& n, ResponseWriter& w, Request& r);
void uRename(Node& n, ResponseWriter& w, Request& r);
void uSongName(Node& n, ResponseWriter& w, Request& r);

// The guest page's view.
void uGuest(Node& n, ResponseWriter& w, Request& r);

// The node's own process and desktop.
void uPick(Node& n, ResponseWriter& w, Request& r);
void uReveal(Node& n, ResponseWriter& w, Request& r);
void uQuit(Node& n, ResponseWriter& w, Request& r);
void uRestart(Node& n, ResponseWriter& w, Request& r);
void uFirewall(Node& n, ResponseWriter& w, Request& r);
void uOpenLogs(Node& n, ResponseWriter& w, Request& r);
void uStats(Node& n, ResponseWriter& w, Request& r);
// Run-time figures of the process.
int threadCount();
double heapMB();

// Resolume: the clip index, name placement, rescans and the deck, of this node
// (peer API) or of any node (page API).
void hIndex(Node& n, ResponseWriter& w, Request& r);
void hResolve(Node& n, ResponseWriter& w, Request& r);
void hRescan(Node& n, ResponseWriter& w, Request& r);
void hDeck(Node& n, ResponseWriter& w, Request& r);
void uRescan(Node& n, ResponseWriter& w, Request& r);
void uIndex(Node& n, ResponseWriter& w, Request& r);
void uResolve(Node& n, ResponseWriter& w, Request& r);
void uDeck(Node& n, ResponseWriter& w, Request& r);

}  // namespace cuebolt::node
