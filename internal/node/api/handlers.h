#pragma once
// The handlers of the route table, grouped by concern in api_*.cpp files. Each
// takes the services of the node it serves.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "node/api/api.h"

namespace cuebolt::node {

using http::Request;
using http::ResponseWriter;

// The HTTP handler of a node (router, guards and the fault reply), and which of its
// requests are answered at once (ServerOptions::answerAtOnce).
struct Routes {
  http::Handler handler;
  std::function<bool(std::string_view method, const std::string& path)> atOnce;
};
Routes routes(Api& n);

// Peer API of jobs (api_peerjobs.cpp).
void hOffer(Api& n, ResponseWriter& w, Request& r);
void hBlob(Api& n, ResponseWriter& w, Request& r);
void hHash(Api& n, ResponseWriter& w, Request& r);
void hEvents(Api& n, ResponseWriter& w, Request& r);
void hCmd(Api& n, ResponseWriter& w, Request& r);
// The node id a peer request speaks for: its X-Cbt-From, when the request comes
// from an address that node is known at (in the peer table, or as the origin of
// one of these jobs), or from this machine itself (127.0.0.1, ::1); otherwise
// empty, as for a request that names no one. The group code is broadcast and node
// ids are public: neither proves who is calling.
std::string peerSender(Api& n, const Request& r, const std::vector<std::string>& jobs);
// Whether a peer request that steers a job comes from one of its machines (its
// origin or a target, by peerSender); true for a job this node does not hold,
// which the handler answers for itself.
bool fromJobMachine(Api& n, const Request& r, const std::string& job);

// Routes of running jobs (api_route.cpp).
void uLink(Api& n, ResponseWriter& w, Request& r);
void uRoute(Api& n, ResponseWriter& w, Request& r);
void hReroute(Api& n, ResponseWriter& w, Request& r);
void hRoute(Api& n, ResponseWriter& w, Request& r);
void hRouteGet(Api& n, ResponseWriter& w, Request& r);

// Jobs from the pages (api_jobs.cpp).
void uJob(Api& n, ResponseWriter& w, Request& r);
void uCmd(Api& n, ResponseWriter& w, Request& r);
void uJobDelete(Api& n, ResponseWriter& w, Request& r);
void uProbe(Api& n, ResponseWriter& w, Request& r);

// Sign-in and passwords.
void uWhoami(Api& n, ResponseWriter& w, Request& r);
void uLogin(Api& n, ResponseWriter& w, Request& r);
void uLogout(Api& n, ResponseWriter& w, Request& r);
void uPassword(Api& n, ResponseWriter& w, Request& r);

// Drop boxes.
void uBoxLock(Api& n, ResponseWriter& w, Request& r);
void uSendTo(Api& n, ResponseWriter& w, Request& r);

// Settings.
void uConfigGet(Api& n, ResponseWriter& w, Request& r);
void uConfigSet(Api& n, ResponseWriter& w, Request& r);

// Browser uploads.
void uUpload(Api& n, ResponseWriter& w, Request& r);
void uUploadPart(Api& n, ResponseWriter& w, Request& r);

// Page state and the event stream.
void uState(Api& n, ResponseWriter& w, Request& r);
void uEvents(Api& n, ResponseWriter& w, Request& r);

// The manual peer list and the discovery nudge.
void uPeerAdd(Api& n, ResponseWriter& w, Request& r);
void uPeerRemove(Api& n, ResponseWriter& w, Request& r);
void uPeerExclude(Api& n, ResponseWriter& w, Request& r);
void uKick(Api& n, ResponseWriter& w, Request& r);

// Machine names and song titles.
void hRename(Api& n, ResponseWriter& w, Request& r);
void hSongName(Api& n, ResponseWriter& w, Request& r);
void uRename(Api& n, ResponseWriter& w, Request& r);
void uSongName(Api& n, ResponseWriter& w, Request& r);

// Agentless machines (api_remote.cpp).
void uRemoteList(Api& n, ResponseWriter& w, Request& r);
void uRemoteSave(Api& n, ResponseWriter& w, Request& r);
void uRemoteRemove(Api& n, ResponseWriter& w, Request& r);
void uRemoteFind(Api& n, ResponseWriter& w, Request& r);
void uRemoteTest(Api& n, ResponseWriter& w, Request& r);

// The guest page's view.
void uGuest(Api& n, ResponseWriter& w, Request& r);

// The node's own process and desktop.
void uPick(Api& n, ResponseWriter& w, Request& r);
void uReveal(Api& n, ResponseWriter& w, Request& r);
void uQuit(Api& n, ResponseWriter& w, Request& r);
void uRestart(Api& n, ResponseWriter& w, Request& r);
void uFirewall(Api& n, ResponseWriter& w, Request& r);
void uOpenLogs(Api& n, ResponseWriter& w, Request& r);
void uStats(Api& n, ResponseWriter& w, Request& r);
// Run-time figures of the process (the thread count is sys::threadCount).
double heapMB();

// Replace locks: the machine lock and slot locks, of this node (peer API) or of
// any node (page API).
void hLock(Api& n, ResponseWriter& w, Request& r);
void hLockSlot(Api& n, ResponseWriter& w, Request& r);
void uLock(Api& n, ResponseWriter& w, Request& r);
void uLockSlot(Api& n, ResponseWriter& w, Request& r);

// Manual slot replacement from the pages.
void uSlotUpload(Api& n, ResponseWriter& w, Request& r);
void uSlotPath(Api& n, ResponseWriter& w, Request& r);

// Resolume: the clip index, name placement, rescans and the deck, of this node
// (peer API) or of any node (page API).
void hIndex(Api& n, ResponseWriter& w, Request& r);
void hResolve(Api& n, ResponseWriter& w, Request& r);
void hRescan(Api& n, ResponseWriter& w, Request& r);
void hDeck(Api& n, ResponseWriter& w, Request& r);
void uRescan(Api& n, ResponseWriter& w, Request& r);
void uIndex(Api& n, ResponseWriter& w, Request& r);
void uResolve(Api& n, ResponseWriter& w, Request& r);
void uDeck(Api& n, ResponseWriter& w, Request& r);

// Cell thumbnails and media files, of this node (peer API) or of any node (page
// API, media.cpp).
void hThumb(Api& n, ResponseWriter& w, Request& r);
void hMedia(Api& n, ResponseWriter& w, Request& r);
void uThumb(Api& n, ResponseWriter& w, Request& r);
void uMedia(Api& n, ResponseWriter& w, Request& r);

}  // namespace cuebolt::node
