// Child tasks as the tool channel and the executor's loop see them: the
// narrowing of a child's tiers to its parent's, and the brief of finished
// children that goes into the parent's next round.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "toolchannel/server_params.h"
#include "vocab/task.h"

namespace toolchannel {

inline constexpr int kChildBudget = 8;  // children and plan tasks of one round

struct NarrowedNeeds {
  std::vector<std::string> allowed;  // sorted
  std::vector<std::string> refused;  // sorted; also names that are no tier
};
// The requested tiers split into the granted and the others; an empty
// request asks for every granted tier.
NarrowedNeeds NarrowChildNeeds(const TierSet& granted, const std::vector<std::string>& requested);

// A task id as texts for people show it: its first 8 bytes.
inline std::string ShortId(const std::string& id) { return id.substr(0, 8); }

// The END of a long text, at most `n` characters, behind "…（省略 K 字）".
std::string ClipRunesTail(std::string_view text, std::size_t n);

struct ChildResult {
  std::string id;
  std::string status;
  bool ok = false;
  std::string goal;     // clipped to 280 characters
  std::string summary;  // clipped to 280 characters
};

// The parent's children in list order, deleted ones left out.
std::vector<vocab::CommandPayload> ChildTasksOf(const std::vector<vocab::CommandPayload>& all, std::string_view parent);
std::string ChildOutcomeText(const vocab::CommandPayload& task);
struct ReadyChildren {
  std::vector<ChildResult> finished;  // not reported before; now marked in `reported`
  int running = 0;
};
ReadyChildren CollectReadyChildren(const std::vector<vocab::CommandPayload>& children, std::set<std::string>* reported);
// Empty when there is nothing to say; at most 1200 characters.
std::string ChildrenBrief(const std::vector<ChildResult>& results, int running);

// The brief of one round: the children of `parent` among all tasks.
std::string ChildrenBriefFor(const std::vector<vocab::CommandPayload>& all, const std::string& parent,
                             std::set<std::string>& reported);

}  // namespace toolchannel
