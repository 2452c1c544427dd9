#pragma once
// Replace locks: what keeps files from landing in Resolume during a show.
//
// The machine lock (`locked`) holds every replacement on this machine and is
// announced to the peers, so their pages and their guests see it at once. Slot
// locks (`lockedSlots`) protect single cells ("L2C3") or whole layers ("L2") of this
// machine only; they are not announced. Both live in the configuration and change
// only through its store's update, so a lock never overwrites another setting.
//
// A slot key from outside is read with the rule the store cleans its entries with
// (slotKeyOf): "l2 c3" and "L2·C3" both name "L2C3", and unlocking either removes
// the stored entry. A text that rule cannot read is refused before anything
// changes, here and before a request is passed to another machine.
//
// WIRE: the body of POST /api/v1/lock, /api/v1/lockslot, /ui/lock and /ui/lockslot,
// at most 4096 bytes: {"node": machine id ("" = this one; "all" on /ui/lock),
// "key": slot key (slot routes), "locked": lock or unlock}.
#include <string>

#include "base/json.h"
#include "node/api/api.h"

namespace cuebolt::node {

struct LockReq {
  std::string node;
  std::string key;
  bool locked = false;
  static constexpr auto kFields = std::tuple{
      field("node", &LockReq::node),
      field("key", &LockReq::key),
      field("locked", &LockReq::locked),
  };
};

inline constexpr size_t kLockBodyMax = 4096;

// Sets the machine lock of this node: logged when it changes, shown on the pages,
// and announced to the peers at once. The lock is in effect even when the
// configuration cannot be saved (then a warning is logged).
void setLock(Api& n, bool locked);

// Adds or removes one slot lock of this node. Throws Error 400 "sai định dạng" for
// a key that is no slot key, with nothing changed. The lock is in effect even when
// the configuration cannot be saved (then a warning is logged).
void setSlotLock(Api& n, const std::string& key, bool locked);

}  // namespace cuebolt::node
