// `approval`: the feed items that wait for the user (approval requests,
// permission requests, conflicts), their document, and answering one.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workcmds/common.h"

namespace workcmds {

struct FeedItem {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  std::string Category;
  std::string TaskID;
  std::string Status;
  std::string Command;
};

base::Error DecodeFeed(const base::Json& answer, std::vector<FeedItem>* out);
// The items waiting for the user, in feed order.
std::vector<FeedItem> PendingApprovals(const std::vector<FeedItem>& items);
base::Json ApprovalListDocument(const std::vector<FeedItem>& pending);

// The words after `approval`.
base::Error RunApproval(const Cmd& c, const front::Words& words);

}  // namespace workcmds
