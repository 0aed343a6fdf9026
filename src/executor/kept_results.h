// Conclusions the gateway never got, kept in the workspace's checkpoint of
// their task with the result post itself: sent again, with growing pauses,
// by the running executor before each claim of new work, and at start-up
// before the tasks left behind are handed back, so that a task whose run
// finished is concluded with its result instead of being run again.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "executor/printer.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace executor {

class KeptResultSender {
 public:
  using Clock = std::chrono::steady_clock;
  // The pause after the first failed try; it doubles after each further
  // failure up to kLongestPause.
  static constexpr std::chrono::seconds kFirstPause{5};
  static constexpr std::chrono::seconds kLongestPause{300};

  KeptResultSender(gateway::Client& c, Printer& out);

  // Sends the kept results of the workspace folder that are due: one seen
  // for the first time at once, one whose sending failed once its pause is
  // over. Answers the tasks whose result is still kept (not yet taken by the
  // gateway and not refused for good).
  std::set<std::string> SendDue(const platform::CancelToken& ctx);

 private:
  struct Pause {
    int failures = 0;
    Clock::time_point until;
  };
  // Whether the checkpoint folder may hold results not read yet: it changed
  // since the last look (or was never looked at).
  bool FolderChanged();

  gateway::Client& c_;
  Printer& out_;
  std::map<std::string, Pause> pauses_;  // by task id, of the results still kept
  std::optional<std::filesystem::file_time_type> seen_;
  bool looked_ = false;
};

}  // namespace executor
