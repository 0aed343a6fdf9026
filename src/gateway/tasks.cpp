/*
 * Sends each task operation to the gateway over HTTP and turns the answers into records, refusals
 * or errors. An address is built and checked first, then the request goes out, then the answer is
 * checked for shape and decoded; a failure at one step ends the call with its error. The state
 * that ties the calls together lives in the Client: Claim stores the execution id there, and the
 * loop, result and release bodies pick it up through WithExecution, so a claim comes before them.
 * Request bodies are built apart from their posting for results and releases, which lets a kept
 * result body be posted later.
 */
#include "gateway/tasks.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "vocab/text_util.h"

namespace gateway {

using Json = nlohmann::ordered_json;

// Request bodies that are not a named record are maps on the wire: their
// keys go out sorted, like every map we write. Named records inside them
// keep their field order.

namespace {

// The id is joined into the path as it stands, so CheckTaskID must pass before the string is
// built. With id "t1" and tail "/claim" the path is "/commands/t1/claim". A bad id or an address
// the client cannot form comes back as an error before a request is made.
base::Result<std::string> TaskUrl(const Client& c, const std::string& id, std::string_view tail) {
  if (base::Error e = CheckTaskID(id)) return e;
  return c.Url("/commands/" + id + std::string(tail));
}

// Every task post names whether the transport may send it twice (Resend):
// claims and results may, their 409 answers are told apart from a refusal;
// progress carries its sequence number and the loop ledger, live changes,
// and the permission and boundary asks replace or add the same thing again;
// a release may not (a copy meets the task already back in the queue).
base::Error Post(Client& c, const platform::CancelToken& ctx, Resend resend, const std::string& url, const Json& body,
                 Json* out = nullptr) {
  // The callers in this code leave `out` null: they learn whether the post succeeded and, if not,
  // its error, but never the answer's content.
  return c.DoJson(Ctx{ctx, std::nullopt, resend}, "POST", url, &body, out, kSmallAnswerCap);
}

// A post whose 409 answer is a plain "no".
base::Result<bool> PostRequest(Client& c, const platform::CancelToken& ctx, const std::string& url,
                               const Json& body) {
  base::Error e = Post(c, ctx, Resend::kAllowed, url, body);
  if (!e) return true;
  // A 409 becomes a value instead of an error, so the caller can tell "turned down" from a failure
  // such as a 503, which falls through with its error intact.
  if (IsConflict(e)) return false;
  return e;
}

// The path may carry a query. Failures are stored in the result's error field beside the task
// list, so a caller has to look at the error before it takes an empty list to mean that there are
// no tasks.
TaskListResult ReadTaskList(Client& c, const platform::CancelToken& ctx, std::string_view path,
                            std::string_view label, ReadBound bound) {
  TaskListResult r;
  auto url = c.Url(path);
  if (!url.ok()) {
    r.error = url.error();
    return r;
  }
  // Lists are large and read once: the records are decoded straight from
  // the fast reader's document.
  base::JsonDoc answer;
  r.error = c.GetDocWithTransportRetry(ctx, label, *url, &answer, kTaskListAnswerCap, bound);
  if (r.error) return r;
  if (!answer.root().is_object()) {
    r.error = base::JsonShapeError("", "对象（带 commands 列表）", answer.root());
    return r;
  }
  base::JsonView commands = answer.root()["commands"];
  // An object without the key is an empty list and no error. A value of another type, such as a
  // string, is a shape error, so a changed answer format does not pass for an empty queue.
  if (commands.absent()) return r;
  if (!commands.is_array()) {
    r.error = base::JsonShapeError("commands", "任务列表", commands);
    return r;
  }
  vocab::TaskList list = vocab::DecodeTaskList(commands);
  // Whatever tasks the decoder hands over travel together with its error; the list is not cleared
  // when the error is set.
  r.tasks = std::move(list.tasks);
  r.error = list.error;
  return r;
}

// T picks the vocab::FromJson overload that decodes the answer, and `tail` picks which part of the
// task is read.
template <class T>
base::Result<T> ReadRecord(Client& c, const platform::CancelToken& ctx, const std::string& id,
                           std::string_view tail, std::string_view label) {
  auto url = TaskUrl(c, id, tail);
  if (!url.ok()) return url.error();
  Json answer;
  if (base::Error e = c.GetWithTransportRetry(ctx, label, *url, &answer, kRecordAnswerCap)) return e;
  // Value-initialised, so a plain number or flag in T that the decoder does not set is zero or
  // false and not an indeterminate value.
  T rec{};
  // The decoder's message is kept but the error is rebuilt under kJsonKind, so callers can
  // recognise an unreadable answer by its kind and not by its text.
  if (base::Error e = vocab::FromJson(answer, &rec)) return base::Error::New(e.message(), std::string(kJsonKind));
  return rec;
}

}  // namespace

// The flag task_effective_present has no key of its own; FromJson derives it from the
// task_effective key.
Json ToJson(const DevicePerms& p) {
  base::JsonOut out;
  // Json() is null: an empty map is written as "effective":null, with the key still there, while
  // an empty task_effective below loses its key.
  out.Raw("effective", p.effective.empty() ? Json() : base::BoolMapJson(p.effective));
  out.StrList("pending", p.pending);
  if (!p.task_effective.empty()) out.Raw("task_effective", base::BoolMapJson(p.task_effective));
  out.StrList("task_only", p.task_only, true);
  out.StrList("awaiting_approval", p.awaiting_approval, true);
  out.Bool("boundary_ack", p.boundary_ack, true);
  return out.take();
}

base::Error FromJson(const Json& j, DevicePerms* out) {
  base::JsonIn in(j, "devicePerms");
  in.BoolMap("effective", &out->effective);
  in.StrList("pending", &out->pending);
  in.BoolMap("task_effective", &out->task_effective);
  // The map alone cannot tell an empty object from a missing key, so the raw value is looked up
  // again. {} sets the flag; null or no key leaves it false. PermissionsFor depends on that
  // difference.
  const Json* te = in.Find("task_effective");
  out->task_effective_present = te != nullptr && te->is_object();
  in.StrList("task_only", &out->task_only);
  in.StrList("awaiting_approval", &out->awaiting_approval);
  in.Bool("boundary_ack", &out->boundary_ack);
  // A failed read above surfaces only here, so `out` may already be partly filled when an error is
  // returned.
  return in.error();
}

DevicePerms NarrowedToCeiling(DevicePerms p, const vocab::Ceiling& ceiling) {
  // No ceiling and an empty ceiling are opposites: nullopt leaves the grants as they are, while an
  // engaged but empty list keeps none of them.
  if (!ceiling) return p;
  auto narrow = [&ceiling](std::map<std::string, bool>& tiers) {
    // With grants read, write and exec and a ceiling of read, `kept` holds read alone. The map is
    // then replaced as a whole, so tiers that fell away do not linger as old entries.
    const vocab::TierGrants kept = vocab::NarrowByCeiling(vocab::TierGrants(tiers.begin(), tiers.end()), ceiling);
    tiers = std::map<std::string, bool>(kept.begin(), kept.end());
  };
  // Both maps are narrowed, so neither still shows a grant above the ceiling. The pending,
  // task_only and awaiting_approval lists pass through untouched.
  narrow(p.effective);
  narrow(p.task_effective);
  return p;
}

UsageWire UsageWireOf(const UsageCounts& usage, std::chrono::nanoseconds duration, std::optional<bool> observable) {
  UsageWire w;
  w.tokens_in = usage.in;
  w.tokens_out = usage.out;
  w.tokens_cache_read = usage.cache_read;
  w.tokens_cache_write = usage.cache_write;
  w.cost_usd = usage.cost_usd;
  // The cast truncates toward zero: 2900 microseconds become 2 ms.
  w.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // A run shorter than a millisecond would read as no run at all, so 400 microseconds, truncated
  // to 0, are reported as 1. A duration of exactly zero stays 0.
  if (w.duration_ms == 0 && duration > std::chrono::nanoseconds::zero()) w.duration_ms = 1;
  // When the caller does not say whether usage could be observed, the wire says it could not, so
  // zero counts are not presented as measured.
  w.usage_observable = observable.value_or(false);
  return w;
}

namespace {
// Writes into an object the caller has already begun: ToJson gets these keys alone,
// EvidenceWireJson gets them flat beside its counts. One place fixes their names and order for
// both.
void PutUsage(base::JsonOut& out, const UsageWire& u) {
  out.Int("tokens_in", u.tokens_in);
  out.Int("tokens_out", u.tokens_out);
  out.Int("tokens_cache_read", u.tokens_cache_read);
  out.Int("tokens_cache_write", u.tokens_cache_write);
  out.Float("cost_usd", u.cost_usd);
  out.Int("duration_ms", u.duration_ms);
  out.Bool("usage_observable", u.usage_observable);
}
}  // namespace

Json ToJson(const UsageWire& u) {
  base::JsonOut out;
  PutUsage(out, u);
  return out.take();
}

// The blocked actions and the earlier-turn flag of the evidence are not written here; ResultBody
// puts them at the top level of the body.
Json EvidenceWireJson(const RunEvidence& ev) {
  base::JsonOut out;
  out.Int("tool_calls", ev.tool_calls);
  out.Int("tool_calls_failed", ev.tool_calls_failed);
  out.Int("commands_run", ev.commands_run);
  out.Int("process_execs", ev.process_execs);
  out.Int("verify_failed", ev.verify_failed);
  out.Int("verify_ok", ev.verify_ok);
  out.Bool("files_changed", ev.files_changed);
  out.Bool("artifacts_changed", ev.artifacts_changed);
  PutUsage(out, ev.usage);
  return out.take();
}

TaskListResult AllCommands(Client& c, const platform::CancelToken& ctx, ReadBound bound) {
  return ReadTaskList(c, ctx, "/commands", "读取任务清单", bound);
}

TaskListResult PendingCommands(Client& c, const platform::CancelToken& ctx) {
  // The filter is part of the query, so the gateway does the selecting; the answer is not filtered
  // again on this side.
  return ReadTaskList(c, ctx, "/commands?status=pending", "读取待办任务队列", ReadBound::kBudget);
}

// The empty tail addresses the task record itself. PostResultBody uses this read to settle what a
// 409 to a result means.
base::Result<vocab::CommandPayload> CommandState(Client& c, const platform::CancelToken& ctx, const std::string& id) {
  return ReadRecord<vocab::CommandPayload>(c, ctx, id, "", "读取任务当前状态");
}

base::Result<vocab::Checkpoint> GetCheckpoint(Client& c, const platform::CancelToken& ctx, const std::string& id) {
  return ReadRecord<vocab::Checkpoint>(c, ctx, id, "/checkpoint", "读取任务断点");
}

// An answer without usable changes is a success with `changes` unset; errors are kept for a failed
// read or an answer of the wrong shape.
base::Result<ChangesAnswer> GetChanges(Client& c, const platform::CancelToken& ctx, const std::string& id) {
  auto url = TaskUrl(c, id, "/changes");
  if (!url.ok()) return url.error();
  Json answer;
  if (base::Error e = c.GetWithTransportRetry(ctx, "读取任务改动摘要", *url, &answer, kListAnswerCap)) return e;
  if (!answer.is_object()) return base::JsonShapeError("", "对象", answer);
  ChangesAnswer r;
  auto state = answer.find("changes_state");
  bool has_state = state != answer.end() && state->is_string();
  auto has = answer.find("has_changes");
  // The has_changes flag counts only when the answer has no changes_state string. With state
  // "ready" and has_changes false, the changes in the answer are still read.
  if (!has_state && has != answer.end() && has->is_boolean() && !has->get<bool>()) return r;
  // An unknown state overrules the content: a change set sent along with it is dropped.
  if (has_state && state->get<std::string>() == "unknown") return r;
  auto ch = answer.find("changes");
  if (ch == answer.end() || ch->is_null()) return r;
  vocab::ChangeSet cs;
  if (base::Error e = vocab::FromJson(*ch, &cs)) return base::Error::New(e.message(), std::string(kJsonKind));
  r.changes = std::move(cs);
  return r;
}

// The function has no early return: after a bad address or a failed request `perms` keeps its
// defaults, so its maps are empty and grant nothing while `error` says why.
PermsResult PermissionsFor(Client& c, const platform::CancelToken& ctx, const std::string& task) {
  PermsResult r;
  std::string path = "/permissions";
  // The task id goes into the query here and not into the path, so it is escaped instead of
  // checked: "t 1" is sent as task=t+1.
  if (!task.empty()) path += "?task=" + QueryEscape(task);
  auto url = c.Url(path);
  if (!url.ok()) {
    r.error = url.error();
  } else {
    Json answer;
    r.error = c.GetWithTransportRetry(ctx, "读取本设备权限", *url, &answer, kSmallAnswerCap);
    if (!r.error) {
      if (base::Error e = FromJson(answer, &r.perms)) r.error = base::Error::New(e.message(), std::string(kJsonKind));
    }
  }
  // The task's map replaces the device's and is not merged with it. If the device has read and the
  // task map is {}, the result is empty. The presence flag is tested because testing for an empty
  // map would let the device's grants through.
  if (!task.empty() && r.perms.task_effective_present) r.perms.effective = r.perms.task_effective;
  return r;
}

// Calls the client directly instead of using Post, because a refusal's text has to be read from
// the HttpError and the success answer is parsed here. The request itself has no body.
base::Result<ClaimOutcome> Claim(Client& c, const platform::CancelToken& ctx, const std::string& id) {
  auto url = TaskUrl(c, id, "/claim");
  if (!url.ok()) return url.error();
  std::string body;
  HttpError refused;
  // A copy of a claim the gateway already took answers 409 naming this
  // device: the executor tells that from another claimer's win.
  base::Error e = c.Do(Ctx{ctx, std::nullopt, Resend::kAllowed}, "POST", *url, nullptr, &body, &refused,
                       kSmallAnswerCap);
  if (e) {
    // Losing the claim is an ordinary outcome, returned as a value with the gateway's words; a
    // status such as 500 stays an error.
    if (IsConflict(e)) return ClaimOutcome{false, refused.ServerSaid()};
    return e;
  }
  // An answer that does not read as the claim's record is no claim: the
  // execution id is what later posts must carry.
  std::string execution_id;
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return base::Error::New(parsed.error().message(), std::string(kJsonKind));
  base::JsonIn in(*parsed, "claimAnswer");
  in.Str("execution_id", &execution_id);
  // A value of the wrong type, such as 42, fails here. A missing key does not: the answer {}
  // counts as a claim with an empty execution id, and later bodies then go out without one.
  if (in.error()) return in.error().Wrap("认领的答复读不懂");
  // Stored after the answer has been read in full, so an unreadable answer leaves no execution id
  // behind.
  c.RememberExecution(id, execution_id);
  return ClaimOutcome{true, ""};
}

std::string ClaimSkipReason(std::string_view reason) {
  std::string r(vocab::text::TrimSpace(reason));
  if (r.empty()) {
    return "服务端没说原因（它这一轮拒绝了认领）。常见是别的设备先抢到了，但这台机器上只有一个执行体时不会是那个 —— "
           "拿命令 id 去管理台看它现在的状态";
  }
  // The advice depends on this phrase in the gateway's own text. A reason worded differently is
  // passed on trimmed, without the addition.
  if (r.find("还没备齐") != std::string::npos) return r + "（与别的设备无关）—— 去员工卡上看它缺什么";
  return r;
}

base::Result<bool> RequestTaskPermissions(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                          const std::vector<vocab::CapabilityNeed>& needs) {
  auto url = TaskUrl(c, id, "/permissions/request");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.List("needs", needs, [](const vocab::CapabilityNeed& n) { return vocab::ToJson(n); });
  // There is one top-level key, so there is no order to sort; the entries of the list keep their
  // field order.
  return PostRequest(c, ctx, *url, out.take());
}

base::Error WithdrawTaskPermissions(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                    const std::vector<vocab::CapabilityNeed>& needs) {
  auto url = TaskUrl(c, id, "/permissions/withdraw");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.List("needs", needs, [](const vocab::CapabilityNeed& n) { return vocab::ToJson(n); });
  // Goes through Post and not PostRequest, so a 409 to a withdrawal reaches the caller as an error
  // and not as false.
  return Post(c, ctx, Resend::kAllowed, *url, out.take());
}

base::Result<bool> RequestBoundaryAck(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                      const std::string& runtime, const std::vector<vocab::CapabilityNeed>& needs,
                                      const vocab::HardBoundaryFact& boundary) {
  auto url = TaskUrl(c, id, "/boundary/request");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.Str("runtime", runtime);
  out.List("needs", needs, [](const vocab::CapabilityNeed& n) { return vocab::ToJson(n); });
  out.Raw("boundary", vocab::ToJson(boundary));
  // Built as runtime, needs, boundary and sent as boundary, needs, runtime.
  return PostRequest(c, ctx, *url, base::SortKeys(out.take()));
}

base::Error PostProgress(Client& c, const platform::CancelToken& ctx, const std::string& id, int64_t seq,
                         const std::vector<vocab::ProgressItem>& lines) {
  // Checked first, so an empty batch succeeds without a request, even before the id is looked at,
  // and its sequence number is not sent.
  if (lines.empty()) return {};
  auto url = TaskUrl(c, id, "/progress");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.Int("seq", seq);
  out.List("lines", lines, [](const vocab::ProgressItem& p) { return vocab::ToJson(p); });
  return Post(c, ctx, Resend::kAllowed, *url, base::SortKeys(out.take()));
}

base::Error PostChanges(Client& c, const platform::CancelToken& ctx, const std::string& id,
                        const vocab::ChangeSet* changes) {
  // A null pointer means there is nothing to report and counts as success. A change set that is
  // present but lists no files is still posted.
  if (changes == nullptr) return {};
  auto url = TaskUrl(c, id, "/changes");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.Raw("changes", vocab::ToJson(*changes));
  return Post(c, ctx, Resend::kAllowed, *url, out.take());
}

base::Error PostLoopState(Client& c, const platform::CancelToken& ctx, const std::string& id,
                          const vocab::LoopState& loop) {
  auto url = TaskUrl(c, id, "/loop");
  if (!url.ok()) return url.error();
  base::JsonOut out;
  out.Raw("loop", vocab::ToJson(loop));
  Json body = out.take();
  // The id has to be added before the sorting in the next step, or it would sit after "loop" and
  // break the key order.
  c.WithExecution(body, id);
  return Post(c, ctx, Resend::kAllowed, *url, base::SortKeys(body));
}

void SaveLoopState(Client& c, const platform::CancelToken& ctx, const std::string& id, vocab::LoopState loop) {
  if (base::Error e = PostLoopState(c, ctx, id, loop)) {
    c.out() << "  ⚠️ 主循环账本没写进服务端（不影响这一趟执行，但换台机器接手会从零开始）: " << e.message() << "\n";
    // Flushed at once so the warning shows while the run goes on and does not wait in the stream's
    // buffer.
    c.out().flush();
  }
}

// " claude-code " gives "claude-code"; "codex,claude-code" gives an empty string, since a list
// does not say which one ran. The name is not compared with a list of known kinds.
std::string SingleRuntimeKind(std::string_view text) {
  std::string t(vocab::text::TrimSpace(text));
  if (t.empty() || t.find(',') != std::string::npos) return "";
  return t;
}

// Status, summary and error are written even when empty; the other keys appear when there is
// something to say. No request is made, and without a remembered execution the body simply lacks
// that id.
Json ResultBody(const Client& c, const std::string& id, std::string_view status, std::string_view summary,
                const ResultReport& report, bool unattended) {
  Json body = Json::object();
  body["status"] = std::string(status);
  body["summary"] = std::string(summary);
  body["error"] = report.error;
  if (unattended) body["unattended"] = true;
  if (!report.verdict.empty()) body["verdict"] = report.verdict;
  std::string rt = SingleRuntimeKind(report.ran_runtime);
  if (!rt.empty()) body["ran_runtime"] = rt;
  // The optional is tested, not its value: a known false is sent, and only "not known" leaves the
  // key out.
  if (report.files_touched) body["files_touched"] = *report.files_touched;
  if (report.turn_intent.Explicit()) body["turn_intent"] = report.turn_intent.str();
  if (report.changes) body["changes"] = vocab::ToJson(*report.changes);
  if (report.evidence) {
    body["evidence"] = EvidenceWireJson(*report.evidence);
    // These go beside "evidence" and not inside it, and an empty list is left out. Without
    // evidence in the report neither they nor the earlier-turn flag are sent.
    if (!report.evidence->blocked_actions.empty()) {
      Json list = Json::array();
      for (const auto& b : report.evidence->blocked_actions) list.push_back(vocab::ToJson(b));
      body["blocked_actions"] = std::move(list);
    }
    if (report.evidence->delivered_earlier_turn) body["delivered_earlier_turn"] = true;
  }
  c.WithExecution(body, id);
  return base::SortKeys(body);
}

// Compares field by field and gives up at the first contradiction. A field the record leaves empty
// is no contradiction, except for the status, which must match in any case.
bool CarriesResult(const vocab::CommandPayload& rec, const Client& c, const std::string& id, std::string_view status,
                   std::string_view summary, std::string_view verdict) {
  using vocab::text::TrimSpace;
  if (TrimSpace(rec.status) != TrimSpace(status)) return false;
  const std::string mine = c.ExecutionOf(id);
  // An id missing on either side proves nothing, so only two known and different ids rule the
  // record out, as when the same device has claimed the task again.
  if (!mine.empty() && !rec.execution_id.empty() && rec.execution_id != mine) return false;
  if (!rec.claimed_by.empty() && rec.claimed_by != c.config().device) return false;
  if (mine.empty() && rec.claimed_by.empty()) return false;  // nothing says whose result it is
  // The comparison is one-sided: a record without a summary accepts whatever was posted, but a
  // record with one refuses an empty posted summary. The verdict below follows the same rule.
  if (!TrimSpace(rec.summary).empty() && TrimSpace(rec.summary) != TrimSpace(summary)) return false;
  if (!TrimSpace(rec.verdict).empty() && TrimSpace(rec.verdict) != TrimSpace(verdict)) return false;
  return true;
}

base::Error PostResultBody(Client& c, const platform::CancelToken& ctx, const std::string& id, const Json& body) {
  auto url = TaskUrl(c, id, "/result");
  if (!url.ok()) return url.error();
  // A body kept from an earlier run names its execution: it is this
  // client's too.
  if (auto exec = body.find("execution_id"); exec != body.end() && exec->is_string() && c.ExecutionOf(id).empty()) {
    // Reached only when the client has no id for this task, so one from a current claim is not
    // overwritten. It comes before the post because CarriesResult later compares the record with
    // the remembered id.
    c.RememberExecution(id, exec->get<std::string>());
  }
  base::Error e = Post(c, ctx, Resend::kAllowed, *url, body);
  // Anything but a 409 leaves here, success included, as an empty error.
  if (!IsConflict(e)) return e;
  // The 409 may answer a copy of this very post whose first copy arrived
  // (the transport sends it again when a kept-alive connection broke before
  // the answer, or an earlier post arrived and only its answer was lost):
  // then the task already carries this result.
  auto text = [&body](const char* key) {
    // A key that ResultBody left out, such as an empty verdict, reads as empty text, which is what
    // CarriesResult expects for "nothing posted".
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto rec = CommandState(c, ctx, id);
  if (rec.ok() && CarriesResult(*rec, c, id, text("status"), text("summary"), text("verdict"))) return {};
  // When the check read fails or shows a different result, the caller gets the original 409 and
  // not the error of the read.
  return e;
}

base::Error ReportWithEvidence(Client& c, const platform::CancelToken& ctx, const std::string& id,
                               std::string_view status, std::string_view summary, const ResultReport& report,
                               bool unattended) {
  return PostResultBody(c, ctx, id, ResultBody(c, id, status, summary, report, unattended));
}

base::Result<Json> ReleaseBody(const Client& c, const std::string& id, const ReleaseRequest& r) {
  Json body = Json::object();
  body["reason"] = r.reason;
  // Sent as given, a list such as "codex,claude-code" included; a result body would drop that.
  body["ran_runtime"] = r.ran_runtime;
  Json changes;  // null
  if (r.changes_raw) {
    // Parsed so that the summary is embedded as JSON and not as a quoted string. Text that does
    // not parse fails the build, and the release is then not sent.
    auto parsed = base::ParseJson(*r.changes_raw);
    if (!parsed.ok()) {
      return base::Error::New("release: 改动摘要不是合法 JSON：" + parsed.error().message(), std::string(kJsonKind));
    }
    changes = std::move(parsed.value());
  }
  body["changes"] = std::move(changes);
  body["release_kind"] = r.release_kind;
  std::string model_reason(vocab::text::TrimSpace(r.model_reason));
  if (!model_reason.empty()) body["reason_for_model"] = model_reason;
  if (r.handoff.asked) {
    Json pool = Json::array();
    for (const auto& p : r.handoff.pool) pool.push_back(p);
    // Each inner pair starts with a string, so the library builds an object from the list and not
    // an array of arrays.
    body["handoff"] = Json{{"asked", true}, {"pool", std::move(pool)}, {"ready", r.handoff.ready}};
  }
  // The key is "evidence" as in a result, but it holds the usage keys alone, without tool counts.
  if (r.usage) body["evidence"] = ToJson(*r.usage);
  c.WithExecution(body, id);
  return base::SortKeys(body);
}

base::Error ReleaseWithModelReason(Client& c, const platform::CancelToken& ctx, const std::string& id,
                                   const ReleaseRequest& r) {
  auto url = TaskUrl(c, id, "/release");
  if (!url.ok()) return url.error();
  auto body = ReleaseBody(c, id, r);
  if (!body.ok()) return body.error();
  // Because it is not repeated, a lost answer comes back as an error although the gateway may
  // already have put the task back in the queue.
  return Post(c, ctx, Resend::kNever, *url, *body);
}

// Leaves the model reason, the handoff and the usage at their defaults, so their keys are missing
// from the body; "changes" is still sent, as null when no text is given.
base::Error Release(Client& c, const platform::CancelToken& ctx, const std::string& id, std::string release_kind,
                    std::string reason, std::string ran_runtime, std::optional<std::string> changes_raw) {
  ReleaseRequest r;
  r.release_kind = std::move(release_kind);
  r.reason = std::move(reason);
  r.ran_runtime = std::move(ran_runtime);
  r.changes_raw = std::move(changes_raw);
  return ReleaseWithModelReason(c, ctx, id, r);
}

}  // namespace gateway
