#include "workforce/helpers.h"

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "vocab/perm.h"
#include "workforce/text.h"

namespace workforce {
namespace {

void DecodeTemplate(base::JsonIn& in, WfTemplate* t) {
  in.Str("id", &t->ID);
  in.Str("name", &t->Name);
  in.Str("role", &t->Role);
  in.Str("description", &t->Desc);
  in.BoolMap("default_permissions", &t->Perms);
}

void DecodeEmployee(base::JsonIn& in, WfEmployee* e) {
  in.Str("id", &e->ID);
  in.Str("name", &e->Name);
  in.Obj("template", "wfTemplate", &e->Template, DecodeTemplate);
  in.Str("status", &e->Status);
  in.Str("device_id", &e->DeviceID);
  in.Str("preferred_runtime", &e->PreferredRuntime);
  in.StrList("eligible_runtimes", &e->EligibleRuntimes);
  in.Str("device_current_task", &e->DeviceCurrentTask);
  in.Int("done_today_on_device", &e->DoneTodayOnDevice);
  if (const base::Json* v = in.Find("device_alive"); v != nullptr && !v->is_null()) {
    bool b = false;
    in.Bool("device_alive", &b);
    if (v->is_boolean()) e->DeviceAlive = b;
  }
  if (const base::Json* v = in.Find("device_seconds_ago"); v != nullptr && !v->is_null()) {
    int64_t n = 0;
    in.Int("device_seconds_ago", &n);
    if (v->is_number()) e->DeviceSecondsAgo = n;
  }
  if (const base::Json* v = in.Find("device_permissions"); v != nullptr && !v->is_null()) {
    std::map<std::string, bool> m;
    in.BoolMap("device_permissions", &m);
    if (v->is_object()) e->DevicePerms = std::move(m);
  }
  in.StrList("data_hints", &e->DataHints);
}

void DecodeCommand(base::JsonIn& in, WfCommand* c) {
  in.Str("id", &c->ID);
  in.Str("text", &c->Text);
  in.Str("status", &c->Status);
  in.Str("claimed_by", &c->ClaimedBy);
  in.Str("summary", &c->Summary);
  in.Str("error", &c->Error);
  if (const base::Json* v = in.Find("files_touched"); v != nullptr && !v->is_null()) {
    bool b = false;
    in.Bool("files_touched", &b);
    if (v->is_boolean()) c->FilesTouched = b;
  }
  if (const base::Json* v = in.Find("blocked_actions"); v != nullptr && v->is_array()) {
    for (const auto& item : *v) {
      vocab::BlockedAction a;
      if (base::Error err = vocab::FromJson(item, &a)) {
        in.TypeError("blocked_actions", item, "BlockedAction");
        continue;
      }
      c->BlockedActions.push_back(std::move(a));
    }
  }
  in.Time("issued_at", &c->IssuedAt);
  in.Time("completed_at", &c->CompletedAt);
}

}  // namespace

base::Error FromJson(const base::Json& j, WfEmployee* out) {
  base::JsonIn in(j, "wfEmployee");
  DecodeEmployee(in, out);
  return in.error();
}

base::Error FromJson(const base::Json& j, WfCommand* out) {
  base::JsonIn in(j, "wfCommand");
  DecodeCommand(in, out);
  return in.error();
}

base::Error DecodeEmployeeList(const base::Json& answer, std::vector<WfEmployee>* out) {
  base::JsonIn in(answer, "employeeList");
  in.List("employees", "wfEmployee", out, DecodeEmployee);
  return in.error();
}

base::Error DecodeCommandList(base::JsonView answer, WfCommandList* out) {
  base::JsonIn in(answer, "commandList");
  in.List("commands", "wfCommand", &out->commands, DecodeCommand);
  in.List("runners", "wfRunner", &out->runners, [](base::JsonIn& r, WfRunner* w) {
    r.Str("device_id", &w->DeviceID);
    r.Int("seconds_ago", &w->SecondsAgo);
  });
  return in.error();
}

base::Result<std::vector<WfEmployee>> FetchEmployees(const platform::CancelToken& ctx, gateway::Client& client) {
  auto url = client.Url("/employees");
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = client.GetWithTransportRetry(ctx, "读取员工清单", *url, &answer)) return err;
  std::vector<WfEmployee> out;
  if (base::Error err = DecodeEmployeeList(answer, &out)) return err;
  return out;
}

base::Result<WfCommandList> FetchCommands(const platform::CancelToken& ctx, gateway::Client& client) {
  auto url = client.Url("/commands?all=1");
  if (!url.ok()) return url.error();
  // The whole queue of a busy workspace: read with the fast reader.
  base::JsonDoc answer;
  if (base::Error err =
          client.GetDocWithTransportRetry(ctx, "读取任务清单", *url, &answer, gateway::kTaskListAnswerCap)) {
    return err;
  }
  WfCommandList out;
  if (base::Error err = DecodeCommandList(answer.root(), &out)) return err;
  return out;
}

base::Result<WfEmployee> PickEmployee(const std::vector<WfEmployee>& list, const std::string& text) {
  for (const auto& e : list) {
    if (e.ID == text || base::EqualFold(e.Name, text)) return e;
  }
  if (list.empty()) return base::Error::New("没有叫 " + base::Quote(text) + " 的 AI 员工——这个工作区里一个都还没有");
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.Name);
  return base::Error::New("没有叫 " + base::Quote(text) + " 的 AI 员工。现有：" + Join(names, " / "));
}

base::Result<WfEmployee> FindEmployee(const platform::CancelToken& ctx, gateway::Client& client,
                                      const std::string& text) {
  auto list = FetchEmployees(ctx, client);
  if (!list.ok()) return list.error();
  return PickEmployee(*list, text);
}

base::Result<WfCommand> PickCommand(const std::vector<WfCommand>& list, const std::string& prefix) {
  std::vector<const WfCommand*> hits;
  for (const auto& c : list) {
    if (c.ID == prefix) return c;  // a whole id names its task even when it begins another
    if (HasPrefix(c.ID, prefix)) hits.push_back(&c);
  }
  if (hits.size() == 1) return *hits.front();
  if (hits.empty()) return base::Error::New("没有 id 以 " + base::Quote(prefix) + " 开头的任务");
  std::vector<std::string> ids;
  for (const auto* c : hits) ids.push_back(base::ClipRunes(c->ID, 12));
  return base::Error::New(base::Quote(prefix) + " 这个前缀对上了 " + std::to_string(hits.size()) + " 条：" +
                          Join(ids, " ") + "（多给几位）");
}

base::Result<WfCommand> FindCommand(const platform::CancelToken& ctx, gateway::Client& client,
                                    const std::string& prefix) {
  auto list = FetchCommands(ctx, client);
  if (!list.ok()) return list.error();
  return PickCommand(list->commands, prefix);
}

std::string MachineLabel(std::string_view d) {
  if (HasPrefix(d, "cli-")) d.remove_prefix(4);
  if (HasPrefix(d, "desktop-")) d.remove_prefix(8);
  if (d.size() >= 6 && d.substr(d.size() - 6) == ".local") d.remove_suffix(6);
  return std::string(d);
}

std::string PermLine(const std::optional<std::map<std::string, bool>>& perms) {
  if (!perms) return "—";
  std::vector<std::string> on;
  for (const auto& k : vocab::AllPermKeys()) {
    auto it = perms->find(k.str());
    if (it != perms->end() && it->second) on.push_back(k.str());
  }
  return on.empty() ? "（各档都关着）" : Join(on, " ");
}

std::string DisplayStatus(std::string_view status, std::string_view error) {
  if (status == "unsupported" && HasPrefix(error, "runtime_unavailable: ")) return "runtime_unavailable";
  return std::string(status);
}

std::string Dash(std::string_view s) { return TrimSpace(s).empty() ? "—" : std::string(s); }

std::string Ellipsis(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  if (n == 0) return "";
  return base::ClipRunes(s, n - 1) + "…";
}

std::string ShortID(std::string_view id) { return base::ClipRunes(id, 8); }

std::string Stamp(const base::Time& t) {
  if (t.IsZero()) return "—";
  return base::FormatLayout(t.Local(), "01-02 15:04");
}

namespace {

// Whole seconds, so that any count the gateway sends stays in range.
std::string AgoText(int64_t secs) {
  if (secs < 0) secs = 0;
  if (secs < 60) return std::to_string(secs) + " 秒前";
  int64_t mins = secs / 60;
  if (mins < 60) return std::to_string(mins) + " 分钟前";
  int64_t hours = mins / 60;
  if (hours >= 24) return std::to_string(hours / 24) + " 天 " + std::to_string(hours % 24) + " 小时前";
  return std::to_string(hours) + " 小时 " + std::to_string(mins % 60) + " 分钟前";
}

}  // namespace

std::string HumanAgo(std::chrono::nanoseconds d) {
  return AgoText(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string HumanAgoSeconds(std::optional<int64_t> seconds) { return AgoText(seconds.value_or(0)); }

std::string AgoOrNever(const base::Time& t, const base::Time& now) {
  if (t.IsZero()) return "从来没有过";
  return HumanAgo(now.Sub(t));
}

bool IsHelpToken(std::string_view word) {
  std::string_view w = TrimSpace(word);
  return w == "-h" || w == "--help" || w == "help" || w == "-help" || w == "?" || w == "？";
}

}  // namespace workforce
