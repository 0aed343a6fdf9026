/*
 * Lists the feed items that wait for an answer and sends the user's decision on one of them.
 * RunApproval checks the words and picks the branch, and both branches read the feed afresh, so
 * nothing is kept between runs. Listing narrows the feed with PendingApprovals. Answering searches
 * the whole feed, so an item that was already handled can still be hit, and it is then up to the
 * gateway to refuse it.
 */
#include "workcmds/approval_cmd.h"

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "vocab/text_util.h"
#include "workforce/helpers.h"

namespace workcmds {
namespace {

base::Result<std::vector<FeedItem>> FetchFeed(const Cmd& c) {
  auto url = c.client.Url("/feed");
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = c.client.GetWithTransportRetry(c.ctx, "读取待办清单", *url, &answer, gateway::kListAnswerCap)) {
    return err;
  }
  std::vector<FeedItem> items;
  if (base::Error err = DecodeFeed(answer, &items)) return err;
  return items;
}

// The command wins over the title, in the table and in the JSON document alike.
std::string What(const FeedItem& it) { return it.Command.empty() ? it.Title : it.Command; }

base::Error ApprovalList(const Cmd& c, bool json) {
  auto items = FetchFeed(c);
  if (!items.ok()) return items.error();
  std::vector<FeedItem> pending = PendingApprovals(*items);
  // Decided before the empty check, so a script gets a document with an empty array and not the
  // sentence for people.
  if (json) {
    if (!base::WriteJsonIndentLineTo(c.out, ApprovalListDocument(pending))) {
      return base::Error::New("写不出 JSON（标准输出写失败）");
    }
    return {};
  }
  if (pending.empty()) {
    c.out << "没有等你处理的审批。\n";
    return {};
  }
  front::CjkTabWriter tw(c.out, 2);
  tw << "ID\tKIND\tWHAT\n";
  for (const auto& it : pending) {
    // The id is cut to 8 code points, "ab12cd34ef" to "ab12cd34", and what is shown can be typed
    // back because ApprovalAct takes prefixes.
    tw << base::ClipRunes(it.ID, 8) << "\t" << it.Category << "\t" << workforce::Ellipsis(What(it), 52) << "\n";
    // A subtitle of blanks gives no second row here, though the JSON document keeps it as sent.
    std::string_view sub = vocab::text::TrimSpace(it.Subtitle);
    if (!sub.empty()) tw << "\t\t" << workforce::Ellipsis(sub, 76) << "\n";
  }
  if (base::Error err = tw.Flush()) return err;
  const std::string prog = front::ProgName();
  c.out << "\n批准：" << prog << " approval approve <id>   拒绝：" << prog << " approval reject <id>\n";
  return {};
}

base::Error ApprovalAct(const Cmd& c, const std::string& word, const std::string& prefix) {
  auto items = FetchFeed(c);
  if (!items.ok()) return items.error();
  // Points into `items`, which has to outlive every use of it below.
  const FeedItem* hit = nullptr;
  for (const auto& it : *items) {
    if (it.ID == prefix) {  // a whole id names its item even when it begins another
      hit = &it;
      break;
    }
  }
  // The loop runs on after a match, since a second one must be refused. With "ab12cd34ef" and
  // "ab99" on the feed, "ab" is an error even if one of them is done.
  if (hit == nullptr) {
    for (const auto& it : *items) {
      if (!it.ID.starts_with(prefix)) continue;
      if (hit != nullptr) return base::Error::New(base::Quote(prefix) + " 这个前缀对上了不止一条，多给几位");
      hit = &it;
    }
  }
  if (hit == nullptr) return base::Error::New("没有 id 以 " + base::Quote(prefix) + " 开头的待办");
  auto url = WsUrl(c.client, "/feed/", hit->ID, "/act");
  if (!url.ok()) return url.error();
  base::Json body = base::Json::object();
  // RunApproval lets only "approve" and "reject" through; another word would be sent as "ignore".
  body["action"] = word == "approve" ? "continue" : "ignore";
  body["note"] = "vantrel " + word;
  std::string answer;
  if (base::Error err = c.client.Do(Once(c), "POST", *url, &body, &answer)) return err;
  // Only the command is echoed, so an item that has just a title shows as a dash.
  std::string what = workforce::Ellipsis(workforce::Dash(hit->Command), 60);
  if (word == "approve") {
    c.out << "已批准 " << what << "\n注意：批准是给那台机器放行，不会重新执行已经跑过的部分。\n";
  } else {
    c.out << "已拒绝 " << what << "\n";
  }
  return {};
}

}  // namespace

base::Error DecodeFeed(const base::Json& answer, std::vector<FeedItem>* out) {
  base::JsonIn in(answer, "feedAnswer");
  in.List("items", "wfFeedItem", out, [](base::JsonIn& r, FeedItem* it) {
    r.Str("id", &it->ID);
    r.Str("title", &it->Title);
    r.Str("subtitle", &it->Subtitle);
    r.Str("category", &it->Category);
    r.Str("task_id", &it->TaskID);
    r.Str("status", &it->Status);
    r.Str("command", &it->Command);
  });
  // Field errors are gathered in the reader and asked for once here, so a caller must look at the
  // result before using `out`.
  return in.error();
}

std::vector<FeedItem> PendingApprovals(const std::vector<FeedItem>& items) {
  std::vector<FeedItem> out;
  for (const auto& it : items) {
    // An item without a status counts as waiting.
    bool waiting = it.Status.empty() || it.Status == "pending";
    bool kind = it.Category == "approval" || it.Category == "permission" || it.Category == "conflict";
    if (waiting && kind) out.push_back(it);
  }
  return out;
}

base::Json ApprovalListDocument(const std::vector<FeedItem>& pending) {
  // Starts as an array so that no items print as [] and not as null.
  base::Json rows = base::Json::array();
  for (const auto& it : pending) {
    base::Json r = base::Json::object();
    r["id"] = it.ID;
    r["category"] = it.Category;
    r["what"] = What(it);
    if (!it.TaskID.empty()) r["task_id"] = it.TaskID;
    if (!it.Subtitle.empty()) r["why"] = it.Subtitle;
    rows.push_back(std::move(r));
  }
  base::Json doc = base::Json::object();
  doc["approvals"] = std::move(rows);
  return doc;
}

base::Error RunApproval(const Cmd& c, const front::Words& words) {
  const std::string first = ArgAt(words, 0);
  // No words at all means list, but an explicit empty word falls through to the unknown subcommand
  // error. "--json" alone does too, because the flag is only looked for after "list".
  if (words.empty() || first == "list") return ApprovalList(c, HasWord(words, "--json"));
  if (first == "approve" || first == "reject") {
    std::string usage = "用法: " + front::ProgName() + " approval " + first + " <待办 id>";
    std::string prefix = ArgAt(words, 1);
    // An empty prefix would match each item, and on a feed of one it would approve that item
    // unasked.
    if (base::Error err = NeedPrefix(prefix, usage)) return err;
    return ApprovalAct(c, first, prefix);
  }
  return base::Error::New("未知的 approval 子命令 " + base::Quote(first) + "（list / approve / reject）");
}

}  // namespace workcmds
