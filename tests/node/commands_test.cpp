// Item commands on this node's own items.
#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "recv_rig.h"

namespace cuebolt::test {
namespace {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// Commands restart items, whose tasks try to reach the job's origin: the node runs.
struct Fixture {
  RecvRig ln;
  std::string me = ln.self;
  // Job "j": one file per phase below, on this node.
  std::vector<std::string> phases = {"ready", "waitlive", "error", "cancelled", "downloading", "saved", "done"};
  Fixture() {
    addJob(*ln.n, makeJob("j", "peer", {me}, static_cast<int>(phases.size())));
    for (size_t i = 0; i < phases.size(); ++i) ln->state().setSelf("j", i, node::phase(phases[i], "m"));
  }
  node::Work workAt(int i) { return ln->state().work("j", i); }
  std::string phaseAt(int i) { return ln->store().getItem("j", me, i)->phase; }
};

TEST(Command, RefusalsCarryTheirTexts) {
  Fixture f;
  addJob(*f.ln.n, makeJob("other", "peer", {"someone"}, 1));
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("nope", 0, "retry", ""); }), "không có job này");
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("other", 0, "retry", ""); }), "máy này không nhận job này");
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("j", 0, "choose", ""); }), "chưa chọn clip");
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("j", 0, "explode", ""); }), "lệnh không hợp lệ");
  // An index beyond the file count passes over silently, whatever the action.
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("j", 99, "explode", ""); }), "");
  EXPECT_EQ(errorOf([&] { f.ln->jobs().command("j", 0, "undo", "force"); }), "");  // never applied: nothing to undo
}

TEST(Command, WholeJobActionsTouchOnlyItemsInTheirPhase) {
  Fixture f;
  f.ln->jobs().command("j", -1, "apply", "");
  f.ln->jobs().command("j", -1, "force", "");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(f.workAt(i).manual, i == 0 || i == 1) << i;
    EXPECT_EQ(f.workAt(i).force, i == 1) << i;
  }
  f.ln->store().workOf("j", 2, [](node::Work& w) { w.force = true; });
  f.ln->store().workOf("j", 4, [](node::Work& w) { w.force = true; });
  f.ln->jobs().command("j", -1, "retry", "");
  EXPECT_FALSE(f.workAt(2).force);  // error
  EXPECT_TRUE(f.workAt(4).force);   // downloading: left alone

  f.ln->jobs().command("j", -1, "choose", "group-1");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(f.workAt(i).choice, "group-1");
}

TEST(Command, CancellingAWholeJobLeavesFinishedItemsAlone) {
  Fixture f;
  f.ln->jobs().command("j", -1, "cancel", "");
  std::vector<std::string> after;
  for (int i = 0; i < 7; ++i) after.push_back(f.phaseAt(i));
  EXPECT_EQ(after, (std::vector<std::string>{"cancelled", "cancelled", "error", "cancelled", "cancelled", "saved",
                                             "done"}));
  EXPECT_EQ(f.ln->store().getItem("j", f.me, 4)->msg, "đã huỷ");
}

TEST(Command, SingleItemActionsActInAnyPhase) {
  Fixture f;
  f.ln->jobs().command("j", 5, "apply", "");
  EXPECT_TRUE(f.workAt(5).manual);
  f.ln->jobs().command("j", 6, "force", "");
  EXPECT_TRUE(f.workAt(6).force);
  f.ln->jobs().command("j", 6, "retry", "");
  EXPECT_FALSE(f.workAt(6).force);
  EXPECT_TRUE(f.workAt(6).manual);  // kept: a retried item goes on applying without asking
  f.ln->jobs().command("j", 5, "cancel", "");
  EXPECT_EQ(f.phaseAt(5), "cancelled");
}

}  // namespace
}  // namespace cuebolt::test
