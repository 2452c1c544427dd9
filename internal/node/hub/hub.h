#pragma once
// The page-event hub: the fan-out that tells every open page what changed.
//
// Other parts only set marks (this item, this job, the peers, the status, new log
// lines). The hub's task gathers them and every 250 ms turns them into at most one
// message per marked job and one each of "items", "peers", "status" and "logs",
// pushed to every subscribed page queue. Marking never waits, so it may be called
// while the caller holds its own locks; the hub's lock is innermost. A page whose
// queue of 64 is full is dropped (it reconnects and reloads its snapshot).
//
// FOLDER node/hub: the page-event hub. It knows nothing of jobs, peers or
// Resolume: it reads them only through its Source, which the api folder gives it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/chan.h"
#include "base/context.h"
#include "base/json_fwd.h"
#include "base/locks.h"

namespace cuebolt::node {

class Hub {
 public:
  // What the hub reads of its node to build messages. Called from the hub's task
  // without the hub's lock held.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::string ownId() = 0;
    // The job's view for this node, or nothing when the store does not hold it.
    virtual std::optional<OJson> jobView(const std::string& job, const std::string& self) = 0;
    // The stored item, or nothing.
    virtual std::optional<OJson> item(const std::string& job, const std::string& node, int idx) = 0;
    virtual OJson peerViews() = 0;    // a list
    virtual OJson manualViews() = 0;  // a list, without internal addresses
    virtual OJson selfStatus() = 0;
  };

  using Msg = std::shared_ptr<const std::string>;
  using Queue = Chan<Msg>;
  static constexpr size_t kQueueSize = 64;

  explicit Hub(Source& src) : src_(src) {}

  void item(const std::string& job, const std::string& node, int idx) CUEBOLT_EXCLUDES(mu_);
  void job(const std::string& id) CUEBOLT_EXCLUDES(mu_);
  void peers() CUEBOLT_EXCLUDES(mu_);
  void status() CUEBOLT_EXCLUDES(mu_);
  void statusQuiet() CUEBOLT_EXCLUDES(mu_);
  void logs() CUEBOLT_EXCLUDES(mu_);

  // wake, when given, is called after each flush that pushed to the queue or
  // dropped it, without the hub's lock held: a reader that holds no thread of its
  // own takes the messages then.
  std::shared_ptr<Queue> subscribe(std::function<void()> wake = {}) CUEBOLT_EXCLUDES(mu_);
  void unsubscribe(const std::shared_ptr<Queue>& q) CUEBOLT_EXCLUDES(mu_);

  // The delivery loop; returns when ctx ends.
  void run(const Context& ctx) CUEBOLT_EXCLUDES(mu_);
  // One delivery pass (only run and tests call it).
  void flush() CUEBOLT_EXCLUDES(mu_);

 private:
  void poke() { kick_.tryPush(0); }

  Source& src_;
  Mutex mu_;  // innermost
  std::map<std::shared_ptr<Queue>, std::function<void()>> subs_ CUEBOLT_GUARDED_BY(mu_);
  std::set<std::tuple<std::string, std::string, int>> items_ CUEBOLT_GUARDED_BY(mu_);
  std::set<std::string> jobs_ CUEBOLT_GUARDED_BY(mu_);
  bool peers_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool stat_ CUEBOLT_GUARDED_BY(mu_) = false;
  bool logs_ CUEBOLT_GUARDED_BY(mu_) = false;
  Chan<int> kick_{1};
};

}  // namespace cuebolt::node
