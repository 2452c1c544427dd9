#pragma once
// Client is the one way the program sends REST requests to one Resolume webserver.
//
// - Hosts: a list of candidate addresses of the same Resolume (one per network
//   path) sharing one port. A request that fails at the network level moves the
//   client to the next host; a request that is not a GET goes to a second host only
//   when connecting to the first failed, so nothing that may have reached Resolume
//   is ever sent twice.
// - Pacing: exactly one request is in flight per client, and the next one starts at
//   least gap after the previous one ended; long scans and restores then never load
//   Resolume's webserver with more than one request at a time.
// - Path map: Resolume may see the media folder under another root (a share);
//   clip reads come back with this machine's paths, opens go out with Resolume's.
//
// Any number of tasks may share a client. The client never logs: every call throws
// the error of its last attempt and callers decide about retries (errors.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json_fwd.h"
#include "base/locks.h"
#include "resolume/errors.h"
#include "resolume/pathmap.h"

namespace cuebolt::resolume {

// Request counters for the status page; all atomic.
struct Stats {
  std::atomic<int64_t> requests{0};  // requests that reached the HTTP layer
  std::atomic<int64_t> bytes{0};     // reply body bytes read
  std::atomic<int64_t> errors{0};    // transport or read failures, and replies of 500 and above
  std::atomic<int64_t> lastMs{0};    // duration of the last request, body included
  std::atomic<int64_t> maxMs{0};
  std::atomic<int32_t> inFlight{0};
  std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
};

struct Product {
  std::string name;
  int64_t major = 0, minor = 0, micro = 0, revision = 0;
  // "Resolume" without a name, else "Arena 7.18.0".
  std::string string() const;
};

// The result of a composition scan (scan.h) and of a clip replacement (replace.h).
struct ScanResult;
struct ReplaceOptions;
struct ReplaceResult;

// How often a replacement or a clear reads the clip back while Resolume works.
struct Polling {
  Duration open = 250ms;   // after opening a file, up to 16 reads per address form
  Duration clear = 200ms;  // after clearing a cell, up to 12 reads
};

// "host:port"; an IPv6 host is bracketed unless it already is.
std::string authority(const std::string& host, int port);
// "http://%s:%d/api/v1", the host as authority() writes it.
std::string baseUrl(const std::string& host, int port);
// The REST path of one clip cell: "/composition/layers/L/clips/C".
std::string cellPath(int layer, int clip);
// One TCP connection to host:port within limit, nothing sent.
bool reachable(const Context& ctx, const std::string& host, int port, Duration limit);

class Client {
 public:
  using SwitchFn = std::function<void(const std::string& oldHost, const std::string& newHost)>;

  Client(const std::string& host, int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Hosts are trimmed, empty ones and repeats dropped; none gives "127.0.0.1". A
  // change resets the host in use to the first and closes idle connections.
  void setTargets(std::vector<std::string> hosts, int port);
  void onSwitch(SwitchFn fn);
  std::pair<std::string, int> target() const;
  std::pair<std::vector<std::string>, int> hosts() const;
  // With several hosts, probes them in order (900 ms each) and moves to the first
  // that answers; returns the host in use.
  std::string check(const Context& ctx);

  void setPathMap(std::vector<std::string> local, std::string remote);
  PathMap map() const;
  std::string toRemote(std::string_view path) const;
  std::string toLocal(std::string_view path) const;
  bool samePath(std::string_view a, std::string_view b) const;
  std::string canon(std::string_view path) const;
  bool outside(std::string_view path) const;

  // The generic request: path below "/api/v1", body sent with contentType when not
  // empty. Returns the reply body; throws HTTPError for a reply that is not 2xx,
  // NetError for the network, the context's error when cancelled.
  std::string request(const Context& ctx, const std::string& method, const std::string& path,
                 const std::string& contentType, const std::string& body, Duration limit);

  resolume::Product product(const Context& ctx);
  // The clip object as Resolume sends it, its file paths in this machine's form.
  Json readClip(const Context& ctx, int layer, int clip);
  std::string thumbnail(const Context& ctx, int layer, int clip);
  int64_t selectedClipId(const Context& ctx);
  void open(const Context& ctx, int layer, int clip, const std::string& fileURI);
  void select(const Context& ctx, int layer, int clip);
  void putParam(const Context& ctx, int64_t id, const Json& value);
  void putClip(const Context& ctx, int layer, int clip, const Json& object);
  void addEffect(const Context& ctx, int layer, int clip, const std::string& group, const std::string& name);

  // Reads the composition layer by layer (scan.cpp).
  resolume::ScanResult scan(const Context& ctx, const std::function<void(int)>& progress = {});
  // Puts a file into one cell, keeping the show as it was (replace.cpp).
  resolume::ReplaceResult replace(const Context& ctx, int layer, int clip, const std::string& newFile,
                                  const std::string& expectOld, const ReplaceOptions& opt);
  // Empties a cell while it still holds file (replace.cpp).
  void clear(const Context& ctx, int layer, int clip, const std::string& file);

  resolume::Stats& stats() { return *stats_; }

  // Least time between the end of one request and the start of the next.
  Duration gap = 15ms;
  // Read-back pacing of replace and clear; tests shorten it.
  Polling polling;

 private:
  struct Transport;

  void use(size_t i);
  void failed(const std::string& host);
  void closeIdle();
  std::string once(const Context& ctx, const std::string& host, int port, const std::string& method,
                   const std::string& path, const std::string& body, const std::string& contentType,
                   Duration limit);
  Json mapIn(Json clip) const;

  mutable SharedMutex mu_;
  std::vector<std::string> hosts_ CUEBOLT_GUARDED_BY(mu_);
  size_t cur_ CUEBOLT_GUARDED_BY(mu_) = 0;
  int port_ CUEBOLT_GUARDED_BY(mu_) = 0;
  PathMap pm_ CUEBOLT_GUARDED_BY(mu_);
  SwitchFn onSw_ CUEBOLT_GUARDED_BY(mu_);

  std::unique_ptr<Transport> hc_;
  Gate queue_{1};  // one token while a request is in flight
  std::atomic<bool> oldOpen_{false};
  Mutex gapMu_;
  Clock::time_point last_ CUEBOLT_GUARDED_BY(gapMu_){};
  std::unique_ptr<resolume::Stats> stats_;
};

}  // namespace cuebolt::resolume
