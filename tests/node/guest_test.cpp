// The guest rules: what a browser signed in with the guest password may send.
#include "node/api/guest.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "guest_fixture.h"
#include "harness/harness.h"
#include "node/common/config.h"
#include "node/common/records.h"

namespace cuebolt::node {
namespace {

// Without a list, the fixture's peers come down to a and b in their given order, since off, norecv
// and x each fail one condition. A given list is not filtered that way: the unknown id zz stays in
// it.
TEST_F(GuestRulesTest, TargetsSelfAndLocks) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* why;
    std::function<void(Config&, JobRequest&, std::set<std::string>&)> setup;
    std::string want;
    // Compared for accepted cases alone; a refused case leaves it empty.
    Ids targets;  // when accepted
    bool self = false;
  } cases[] = {
      {"no list: every online receiving peer that is not excluded, and self", [](auto&, auto&, auto&) {}, "",
       Ids{"a", "b"}, true},
      {"no list on a node without Resolume: self left out quietly",
       [](Config& c, auto&, auto&) { c.useResolume = false; }, "", Ids{"a", "b"}, false},
      {"no list, a copy job still comes here without Resolume",
       [](Config& c, JobRequest& r, auto&) { c.useResolume = false, r.copy = true; }, "", Ids{"a", "b"}, true},
      {"empty list and no self: nobody", [](auto&, JobRequest& r, auto&) { r.targets = Ids{}; },
       "chưa chọn máy nhận"},
      {"empty list with self", [](auto&, JobRequest& r, auto&) { r.targets = Ids{}, r.self = true; }, "", Ids{},
       true},
      {"own id in the list means self; others kept in order, duplicates too",
       [](auto&, JobRequest& r, auto&) { r.targets = Ids{"b", "self", "zz", "b"}; }, "", Ids{"b", "zz", "b"}, true},
      {"self asked without Resolume, nothing else: refused by name",
       [](Config& c, JobRequest& r, auto&) { c.useResolume = false, r.targets = Ids{"self"}; },
       "Máy chiếu đã tắt nhận file"},
      {"self asked while receiving is off",
       [](Config& c, JobRequest& r, auto&) { c.receive = false, r.targets = Ids{}, r.self = true; },
       "Máy chiếu đã tắt nhận file"},
      {"self refused but a peer remains", [](Config& c, JobRequest& r, auto&) {
         // A node that cannot take the file is an error when nothing else is left to send to. Here
         // a remains, so self turns false and the request passes.
         c.useResolume = false, r.targets = Ids{"a"}, r.self = true;
       }, "", Ids{"a"}, false},
      {"the only target is a locked peer",
       [](auto&, JobRequest& r, auto& l) { l.insert("a"), r.targets = Ids{"a"}; }, "đang khoá thay file: Máy a"},
      {"the same as a copy job goes", [](auto&, JobRequest& r, auto& l) {
         // The lock concerns replacing clips, so a copy job to the same locked peer goes through.
         l.insert("a"), r.targets = Ids{"a"}, r.copy = true;
       }, "", Ids{"a"}, false},
      {"locked peers first, then this node last",
       [](Config& c, JobRequest& r, auto& l) { c.locked = true, l.insert("b"), l.insert("a"), r.targets = Ids{"b", "self", "a"}; },
       "đang khoá thay file: Máy b, Máy a, Máy chiếu"},
      {"a lock wins over a refused self",
       [](Config& c, JobRequest& r, auto& l) { c.useResolume = false, l.insert("a"), r.targets = Ids{"a", "self"}; },
       "đang khoá thay file: Máy a"},
      {"locked peers drop out of the default list", [](auto&, auto&, auto& l) { l.insert("a"); }, "", Ids{"b"},
       true},
      {"a locked node keeps copy jobs", [](Config& c, JobRequest& r, auto&) {
         c.locked = true, r.copy = true, r.targets = Ids{}, r.self = true;
       }, "", Ids{}, true},
  };
  for (auto& c : cases) {
    // Each case works on its own copy of the configuration. The locks live in the fixture's set,
    // which `world.locked` reads, so they are cleared by hand.
    Config cfgCase = cfg;
    JobRequest req = guestFile();
    lockedPeers.clear();
    c.setup(cfgCase, req, lockedPeers);
    // Set to true on purpose: an accepted guest request must come out with it false, whatever the
    // browser sent.
    req.approved = true;
    EXPECT_EQ(guestRules(cfgCase, world, req), c.want) << c.why;
    if (!c.want.empty()) continue;
    // Compares with a filled optional, so an accepted request must carry an explicit list, even an
    // empty one, and not an absent one.
    EXPECT_EQ(req.targets, std::optional<Ids>(c.targets)) << c.why;
    EXPECT_EQ(req.self, std::optional<bool>(c.self)) << c.why;
    EXPECT_TRUE(req.guest) << c.why;
    EXPECT_FALSE(req.approved) << c.why;
  }
}

// The mark is added once: "Intro mới" becomes "Khách · Intro mới", while a label already starting
// with "Khách " stays. An empty label gets the default text on a drop job but stays empty on a
// copy job.
TEST_F(GuestRulesTest, LabelsSayAGuestSentThem) {
  struct Case {
    std::string label;
    bool copy;
    std::string want;
  } cases[] = {
      {"", false, "Khách gửi"},
      {"", true, ""},
      {"Intro mới", false, "Khách · Intro mới"},
      {"Intro mới", true, "Khách · Intro mới"},
      {"Khách Lan", false, "Khách Lan"},
      {"Khách · x", true, "Khách · x"},
  };
  for (const auto& c : cases) {
    JobRequest req = guestFile();
    req.label = c.label;
    req.copy = c.copy;
    ASSERT_EQ(guestRules(cfg, world, req), "");
    EXPECT_EQ(req.label, c.want) << c.label;
  }
}

}  // namespace
}  // namespace cuebolt::node
