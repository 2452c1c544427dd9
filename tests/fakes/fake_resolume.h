#pragma once
// A fake of Resolume's webserver for tests and benchmarks: the REST API under
// /api/v1 and the websocket on the same path, in-process on a loopback address.
//
// It is driven by a composition fixture (JSON, compact form below), which it expands
// into Resolume-shaped objects: every parameter an object {"id", "valuetype",
// "value"}, clips with transport, video, audio, dashboard, effects and thumbnail
// parts. Opening a file into a cell makes a new clip object there, with new ids and
// default settings, and selects it, as Resolume does; that is what clip
// replacement has to undo. Subscribed websocket sessions get "parameter_update"
// messages for the parameters they follow (by cell address or by id).
//
// Fixture:
//   {"product": {"name": "Arena", "major": 7, ...},
//    "columns": ["Intro", "#"],
//    "decks": [{"name": "Show", "selected": true}],
//    "effectTemplates": {"Blur": {"Amount": 0.5}},
//    "layers": [{"name": "Songs", "clips": [CLIP, ...]}, ...]}
//   CLIP is {} (an empty cell) or an object with any of:
//    "path"       file of the clip (video track; "audioOnly": true for audio only,
//                 "audio": true for a video file with sound)
//    "exists"     false: Resolume cannot open the file
//    "source"     a source or generator instead of a file ("Camera 1")
//    "name", "connected" (default "Disconnected"), "selected"
//    "params"     {"video/opacity": 0.5, "transport/controls/speed": 2, ...}: values
//                 of parameter objects by slash path (made when missing)
//    "effects"    {"video": [{"name": "Blur", "params": {"Amount": 0.3},
//                             "bypassed": false}], "audio": [...]}
//    "raw"        an object merged last into the clip, for unusual shapes
//
// Every request is logged with the time it was read and the time its reply was
// ready; the websocket messages clients send are logged too. Switches inject the
// faults the client must survive.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace cuebolt::fakes {

struct LoggedRequest {
  std::string method;
  std::string path;  // below /api/v1, e.g. "/composition/layers/1"
  std::string contentType;
  std::string body;
  Clock::time_point received;  // the whole request had been read
  Clock::time_point replied;   // the reply was ready and its writing began
  // The fake's whole handling: from the moment the request's first bytes could be
  // read to the moment its reply had been written to the socket (HTTP parsing and
  // reply writing included). Written stays unset for a dropped connection.
  Clock::time_point arrived;
  Clock::time_point written;
  uint64_t serial = 0;
  int status = 0;              // 0: the connection was dropped instead
};

struct WsReceived {
  std::string text;
  Clock::time_point at;
};

// A rule that changes how matching requests are answered.
struct Fault {
  std::string method;  // "" matches any method
  std::string path;    // path below /api/v1; a trailing "*" matches a prefix
  int status = 0;      // answer this status instead of serving the request
  std::string body = "fault";
  Duration delay{};    // wait this long before serving (and answering)
  Duration replyDelay{};  // serve at once (the change is made), hold the reply this long
  bool hangUp = false; // close the connection without an answer
  int times = -1;      // requests it applies to; -1: all
};

class FakeResolume {
 public:
  explicit FakeResolume(const Json& fixture);
  ~FakeResolume();
  FakeResolume(const FakeResolume&) = delete;
  FakeResolume& operator=(const FakeResolume&) = delete;

  // Listens on address:port (0: the system picks) and returns the port. After
  // closePort() it may be called again to listen anew.
  int start(const std::string& address = "127.0.0.1", int port = 0);
  void stop();
  int port() const;

  // --- the composition ---
  Json clip(int layer, int clip) const;  // null when there is no such cell
  Json composition() const;              // as the websocket sends it
  int64_t clipID(int layer, int clip) const;
  // Id of a parameter of a cell by slash path ("connected", "name", "video/opacity").
  int64_t paramID(int layer, int clip, const std::string& path) const;
  // Changes a parameter of a cell as if the operator did it in Resolume; subscribed
  // websocket sessions get the update.
  void setParam(int layer, int clip, const std::string& path, const Json& value);
  // Replaces a cell with a new clip made from a fixture description.
  void setClip(int layer, int clip, const Json& desc);

  // --- behaviour switches ---
  void setOldOpen(bool on);              // "open" answers 405, only "openfile" works
  void refuseEncodedURIs(bool on);       // an open with a %-encoded address answers 400
  void cannotOpen(const std::string& path);  // the file loads with "exists": false
  void takeAfterReads(int n);            // an opened file shows only after n reads of the clip
  void ignoreOpens(bool on);             // opens are answered but change nothing
  void ignoreClears(bool on);            // clears are answered but change nothing
  void setByIdStatus(int status);        // writes by id answer this status (0: accepted)
  // Writes by id to parameters of this key ("Amount", "opacity") answer this status.
  void failByIdWrites(const std::string& key, int status);
  void ignoreParam(const std::string& key);  // writes to parameters of this key are not applied
  void addFault(Fault f);
  void clearFaults();

  // --- websocket switches ---
  void refuseUpgrade(int status);        // answer upgrades with this status (0: accept)
  void ignorePathSubscriptions(bool on); // subscriptions by cell path get no answer
  void dropSessions();                   // close every websocket session now
  void broadcast(const std::string& text);  // send a text message to every session
  void pushComposition();                // send the composition to every session
  // Stop listening and close every connection: the port refuses connections.
  void closePort();

  // --- what happened ---
  std::vector<LoggedRequest> requests() const;
  // Requests as they were read, before any fault or delay: one held by a fault is
  // here while it is not yet in requests(). Only method, path and body are set.
  std::vector<LoggedRequest> arrivals() const;
  std::vector<WsReceived> wsReceived() const;
  // Keys of the "subscribe" messages received, in order.
  std::vector<std::string> subscriptions() const;
  int upgrades() const;  // websocket sessions accepted so far
  int openSessions() const;
  void clearLog();
  // Waits until pred() holds, re-checking whenever the fake logs something; false
  // after the limit.
  bool waitFor(const std::function<bool()>& pred, Duration limit = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A minimal PNG the fake serves as every thumbnail.
const std::string& fakeThumbnail();

}  // namespace cuebolt::fakes
