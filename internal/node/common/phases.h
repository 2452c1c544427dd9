#pragma once
// The phases of an item (Item::phase): the one place their words are written.
//
// Each word is wire text: peers read it in item events, the pages' scripts colour,
// sort and offer their buttons by it, and jobs.json keeps it. A word here must
// therefore never change; a new phase is a new word that older nodes and pages
// show as unknown.
//
// GROUPS. Finished: nothing more happens without a command. Held: the file is here
// and waits for the operator. Every other phase is a working one.
#include <string_view>

namespace cuebolt::node {
namespace phases {

// Placeholders the origin shows until the target reports: telling the target, or
// the target could not be reached (also: an agentless machine's node waits for its
// share).
inline constexpr char kQueued[] = "queued";
inline constexpr char kOffline[] = "offline";
// Working.
inline constexpr char kMatching[] = "matching";
inline constexpr char kNoResolume[] = "noresolume";
inline constexpr char kDownloading[] = "downloading";
inline constexpr char kVerifying[] = "verifying";
inline constexpr char kLocked[] = "locked";
inline constexpr char kWaitLive[] = "waitlive";
inline constexpr char kApplying[] = "applying";
inline constexpr char kUndoing[] = "undoing";
// Held.
inline constexpr char kReady[] = "ready";
inline constexpr char kChoose[] = "choose";
// Finished.
inline constexpr char kDone[] = "done";
inline constexpr char kSame[] = "same";
inline constexpr char kSkip[] = "skip";
inline constexpr char kSaved[] = "saved";
inline constexpr char kUndone[] = "undone";
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kError[] = "error";

}  // namespace phases

constexpr bool isFinishedPhase(std::string_view phase) {
  using namespace phases;
  for (std::string_view p : {kDone, kSame, kSkip, kError, kSaved, kUndone, kCancelled})
    if (p == phase) return true;
  return false;
}

constexpr bool isHeldPhase(std::string_view phase) { return phase == phases::kReady || phase == phases::kChoose; }

}  // namespace cuebolt::node
