/*
 * Turns task records into JSON and back, and answers a few questions about a record, using marker
 * lines in its text where a field is unset. A single record is read by Decode. A list tries
 * DecodeFast on each record first and falls back to Decode, so the two must give the same result
 * for any record the fast one accepts. A new field therefore has to be added to ToJson, Decode,
 * the Field enum, the name list and DecodeFast together.
 */
#include "vocab/task.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/flat_record.h"
#include "vocab/json_fields.h"
#include "vocab/text_util.h"

namespace vocab {
namespace {

// Picks the ToJson overload for the element type. An empty vector would give [], but the callers
// here test for that first and leave the key out.
template <class T>
base::Json ListJson(const std::vector<T>& items) {
  base::Json a = base::Json::array();
  for (const auto& v : items) a.push_back(ToJson(v));
  return a;
}

// FromJson is overloaded, so its bare name cannot be handed to a template. Casting to this pointer
// type selects the overload for T.
template <class T>
using DecodeFn = base::Error (*)(base::JsonView, T*);

}  // namespace

// Going through the JSON writer escapes quotes and line breaks in the text. Marker lines are kept,
// unlike in GoalText.
std::string CommandPayload::String() const {
  base::Json j = base::Json::object();
  j["ID"] = id;
  j["Status"] = status;
  j["Text"] = text;
  return base::WriteJson(j);
}

// An exact match on the status: an empty, unknown or differently cased value is not open. Deletion
// is not looked at, so a deleted record still marked "pending" counts as open; ask Deleted() as
// well.
bool CommandPayload::Open() const {
  return status == "pending" || status == "claimed" || status == "blocked" || status == "runtime_unavailable" ||
         status == "waiting_approval";
}

std::string CommandPayload::GoalText() const { return StripChildTaskMeta(text); }

std::string CommandPayload::ParentTaskID() const {
  // A field of blanks counts as unset and falls through to the marker line. A field "  t1 " gives
  // "t1", and the text is not read.
  std::string_view p = text::TrimSpace(parent_task);
  if (!p.empty()) return std::string(p);
  return ParseChildTaskMeta(text).parent;
}

Ceiling CommandPayload::PermCeiling() const {
  // A ceiling the gateway set in the field is final: a marker line in the
  // text can never widen it, not even when the field is an empty list.
  if (perm_ceiling) return NormalizeCeiling(*perm_ceiling);
  // Nothing is cached: the text is parsed again on every call that gets this far, as in
  // ParentTaskID.
  return ParseChildTaskMeta(text).ceiling;
}

bool CommandPayload::RuntimeStillExcluded(std::string_view kind, const base::Time& now) const {
  // The qualifier is needed because the member function hides the free function of the same name.
  return vocab::RuntimeStillExcluded(runtime_exclusions, tried_runtimes, kind, now);
}

// The first six members are written whatever they hold; the rest are left out when empty, zero,
// false or absent. Reading the result back is not always an exact copy: attempts 0 with recoveries
// 2 is written without attempts, and Decode then sets attempts to 2.
base::Json ToJson(const CommandPayload& t) {
  base::Json j = base::Json::object();
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int v) {
    if (v != 0) j[k] = v;
  };
  // Tests presence, not value: a time that is set is written whatever it is, while str and num
  // drop empty and zero values.
  auto opt_time = [&](const char* k, const std::optional<base::Time>& v) {
    if (v) j[k] = jf::TimeJson(*v);
  };
  j["id"] = t.id;
  j["workspace_id"] = t.workspace_id;
  j["text"] = t.text;
  j["issued_by"] = t.issued_by;
  j["issued_at"] = jf::TimeJson(t.issued_at);
  j["status"] = t.status;
  str("claimed_by", t.claimed_by);
  opt_time("claimed_at", t.claimed_at);
  str("summary", t.summary);
  str("error", t.error);
  str("error_for_model", t.error_for_model);
  if (!t.blocked_actions.empty()) j["blocked_actions"] = ListJson(t.blocked_actions);
  str("waiting_on", t.waiting_on);
  str("failure_kind", t.failure_kind);
  str("failure_next_step", t.failure_next_step);
  str("last_failure", t.last_failure);
  str("last_failure_for_model", t.last_failure_for_model);
  str("execution_id", t.execution_id);
  num("recoveries", t.recoveries);
  num("runtime_switches", t.runtime_switches);
  num("infra_retries", t.infra_retries);
  num("attempts", t.attempts);
  opt_time("completed_at", t.completed_at);
  opt_time("queued_at", t.queued_at);
  str("employee_id", t.employee_id);
  str("acceptance_test_id", t.acceptance_test_id);
  if (!t.depends_on.empty()) j["depends_on"] = jf::StrList(t.depends_on);
  str("parent_task", t.parent_task);
  // Present-and-empty is sent as [] so that an empty ceiling stays empty.
  if (t.perm_ceiling) j["perm_ceiling"] = jf::StrList(*t.perm_ceiling);
  // Three states reach the wire: true, false, and no key at all. False must be written, or it
  // would read back as unknown.
  if (t.files_touched) j["files_touched"] = *t.files_touched;
  str("turn_intent", t.turn_intent.str());
  if (t.delivered_earlier_turn) j["delivered_earlier_turn"] = true;
  if (t.loop) j["loop"] = ToJson(*t.loop);
  str("ran_runtime", t.ran_runtime);
  if (!t.attempt_usage.empty()) j["attempt_usage"] = ListJson(t.attempt_usage);
  str("verdict", t.verdict);
  if (!t.tried_runtimes.empty()) j["tried_runtimes"] = jf::StrList(t.tried_runtimes);
  if (!t.runtime_exclusions.empty()) j["runtime_exclusions"] = ListJson(t.runtime_exclusions);
  opt_time("archived_at", t.archived_at);
  opt_time("deleted_at", t.deleted_at);
  str("control", t.control);
  opt_time("paused_at", t.paused_at);
  if (!t.follow_ups.empty()) j["follow_ups"] = jf::StrList(t.follow_ups);
  opt_time("cancelled_at", t.cancelled_at);
  opt_time("accepted_at", t.accepted_at);
  if (!t.next_actions.empty()) j["next_actions"] = ListJson(t.next_actions);
  // A summary that is present but has nothing set is written as {}, so it stays distinct from no
  // summary.
  if (t.result_summary) j["result_summary"] = ToJson(*t.result_summary);
  str("continuation_state", t.continuation_state);
  if (!t.choices.empty()) j["choices"] = ListJson(t.choices);
  return j;
}

namespace {

// Decodes into a record of zero values; on error it holds part of the record.
base::Error Decode(base::JsonView j, CommandPayload& t) {
  // The reads run without checks between them and the error is looked at once, after the last one.
  // Their order decides which error counts as the first.
  jf::Reader r(j, "CommandPayload");
  // Holds the plain text of turn_intent until the whole record has been read without error.
  std::string intent;
  r.Str("id", &t.id);
  r.Str("workspace_id", &t.workspace_id);
  r.Str("text", &t.text);
  r.Str("issued_by", &t.issued_by);
  r.Time("issued_at", &t.issued_at);
  r.Str("status", &t.status);
  r.Str("claimed_by", &t.claimed_by);
  r.OptTime("claimed_at", &t.claimed_at);
  r.Str("summary", &t.summary);
  r.Str("error", &t.error);
  r.Str("error_for_model", &t.error_for_model);
  r.List("blocked_actions", &t.blocked_actions, static_cast<DecodeFn<BlockedAction>>(&FromJson));
  r.Str("waiting_on", &t.waiting_on);
  r.Str("failure_kind", &t.failure_kind);
  r.Str("failure_next_step", &t.failure_next_step);
  r.Str("last_failure", &t.last_failure);
  r.Str("last_failure_for_model", &t.last_failure_for_model);
  r.Str("execution_id", &t.execution_id);
  r.Int("recoveries", &t.recoveries);
  r.Int("runtime_switches", &t.runtime_switches);
  r.Int("infra_retries", &t.infra_retries);
  r.Int("attempts", &t.attempts);
  r.OptTime("completed_at", &t.completed_at);
  r.OptTime("queued_at", &t.queued_at);
  r.Str("employee_id", &t.employee_id);
  r.Str("acceptance_test_id", &t.acceptance_test_id);
  r.StrList("depends_on", &t.depends_on);
  r.Str("parent_task", &t.parent_task);
  r.OptStrList("perm_ceiling", &t.perm_ceiling);
  r.OptBool("files_touched", &t.files_touched);
  r.Str("turn_intent", &intent);
  r.Bool("delivered_earlier_turn", &t.delivered_earlier_turn);
  r.Opt("loop", &t.loop, static_cast<DecodeFn<LoopState>>(&FromJson));
  r.Str("ran_runtime", &t.ran_runtime);
  r.List("attempt_usage", &t.attempt_usage, static_cast<DecodeFn<AttemptUsage>>(&FromJson));
  r.Str("verdict", &t.verdict);
  r.StrList("tried_runtimes", &t.tried_runtimes);
  r.List("runtime_exclusions", &t.runtime_exclusions, static_cast<DecodeFn<RuntimeExclusion>>(&FromJson));
  r.OptTime("archived_at", &t.archived_at);
  r.OptTime("deleted_at", &t.deleted_at);
  r.Str("control", &t.control);
  r.OptTime("paused_at", &t.paused_at);
  r.StrList("follow_ups", &t.follow_ups);
  r.OptTime("cancelled_at", &t.cancelled_at);
  r.OptTime("accepted_at", &t.accepted_at);
  r.List("next_actions", &t.next_actions, static_cast<DecodeFn<NextAction>>(&FromJson));
  r.Opt("result_summary", &t.result_summary, static_cast<DecodeFn<ResultSummary>>(&FromJson));
  r.Str("continuation_state", &t.continuation_state);
  r.List("choices", &t.choices, static_cast<DecodeFn<NextAction>>(&FromJson));
  if (r.error()) return r.error();
  t.turn_intent = TurnIntent::FromWire(std::move(intent));
  // Fills in a count for records that carry only recoveries: attempts 0 and recoveries 2 give
  // attempts 2, while attempts 1 stays 1. DecodeFast ends with the same step, and the two must
  // stay alike.
  if (t.attempts == 0 && t.recoveries > 0) t.attempts = t.recoveries;
  return {};
}

// The record decoded in one pass over its members (base/flat_record.h),
// for records whose keys are the field names as written and whose values
// all have the right types: then it is what Decode gives. False for any
// other record, which Decode then reads (with its exact first error).
enum Field : std::size_t {
  // Each value is the index of a field's name in PayloadFields and of its view in DecodeFast.
  // kFields must stay last, since it is the count and sizes the array of views.
  kId, kWorkspaceId, kText, kIssuedBy, kIssuedAt, kStatus, kClaimedBy, kClaimedAt, kSummary, kError,
  kErrorForModel, kBlockedActions, kWaitingOn, kFailureKind, kFailureNextStep, kLastFailure,
  kLastFailureForModel, kExecutionId, kRecoveries, kRuntimeSwitches, kInfraRetries, kAttempts, kCompletedAt,
  kQueuedAt, kEmployeeId, kAcceptanceTestId, kDependsOn, kParentTask, kPermCeiling, kFilesTouched,
  kTurnIntent, kDeliveredEarlierTurn, kLoop, kRanRuntime, kAttemptUsage, kVerdict, kTriedRuntimes,
  kRuntimeExclusions, kArchivedAt, kDeletedAt, kControl, kPausedAt, kFollowUps, kCancelledAt, kAcceptedAt,
  kNextActions, kResultSummary, kContinuationState, kChoices, kFields
};

// Built once, on the first call, and shared by later ones; the language makes that first build
// thread-safe.
const base::FlatFields& PayloadFields() {
  // The names must stand in the order of the Field enum. If two text fields were swapped here,
  // each would get the other's value and no error would show it.
  static const base::FlatFields fields{
      "id", "workspace_id", "text", "issued_by", "issued_at", "status", "claimed_by", "claimed_at", "summary",
      "error", "error_for_model", "blocked_actions", "waiting_on", "failure_kind", "failure_next_step",
      "last_failure", "last_failure_for_model", "execution_id", "recoveries", "runtime_switches", "infra_retries",
      "attempts", "completed_at", "queued_at", "employee_id", "acceptance_test_id", "depends_on", "parent_task",
      "perm_ceiling", "files_touched", "turn_intent", "delivered_earlier_turn", "loop", "ran_runtime",
      "attempt_usage", "verdict", "tried_runtimes", "runtime_exclusions", "archived_at", "deleted_at", "control",
      "paused_at", "follow_ups", "cancelled_at", "accepted_at", "next_actions", "result_summary",
      "continuation_state", "choices"};
  // Checks the number of enumerators only. The order of the names above has to be kept by hand.
  static_assert(kFields == 49);
  return fields;
}

// Reads into 64 bits and then checks the range, so the narrowing cast cannot change the value.
// With a 32-bit int, 3000000000 is above the maximum of 2147483647: the result is false and Decode
// rules on the record.
bool FastInt(base::JsonView v, int* out) {
  // Starts from the current value, so that a read which succeeds without setting a number leaves
  // the field as it was.
  int64_t i = *out;
  if (!base::FlatInt(v, &i) || i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return false;
  }
  *out = static_cast<int>(i);
  return true;
}

// A null or missing time is accepted and leaves the optional empty, which relies on the record
// starting with zero values. A value that is present but unreadable gives up the fast path.
bool FastOptTime(base::JsonView v, std::optional<base::Time>* out) {
  if (v.absent()) return true;
  base::Time t;
  if (!base::FlatTime(v, &t)) return false;
  *out = t;
  return true;
}

bool FastOptBool(base::JsonView v, std::optional<bool>* out) {
  if (v.absent()) return true;
  // No conversion is tried: a 0 or a "true" in quotes sends the whole record to Decode.
  if (!v.is_boolean()) return false;
  *out = v.boolean();
  return true;
}

// A null element becomes an empty string, so ["a", null] gives two entries, "a" and "". Any other
// type gives false with the earlier entries already in the list, so a caller must discard the list
// then.
bool FastStrList(base::JsonView v, std::vector<std::string>* out) {
  if (v.absent()) return true;  // a null list is the empty list the record starts with
  if (!v.is_array()) return false;
  out->reserve(v.size());
  for (base::JsonView e : v) {
    if (e.is_string()) {
      out->emplace_back(e.str());
    } else if (e.is_null()) {
      out->emplace_back();
    } else {
      return false;
    }
  }
  return true;
}

bool FastOptStrList(base::JsonView v, std::optional<std::vector<std::string>>* out) {
  if (v.absent()) return true;
  // A separate vector keeps absent apart from empty: a missing field returned above and stays
  // unset, while [] goes on and sets an empty list. PermCeiling depends on that difference.
  std::vector<std::string> items;
  if (!FastStrList(v, &items)) return false;
  *out = std::move(items);
  return true;
}

// Decodes each element straight into its slot with the same FromJson that Decode uses, so both
// paths agree on the elements. The error is dropped here because Decode will meet it again and
// report it.
template <class T>
bool FastList(base::JsonView v, std::vector<T>* out) {
  if (v.absent()) return true;
  if (!v.is_array()) return false;
  out->reserve(v.size());
  for (base::JsonView e : v) {
    if (FromJson(e, &out->emplace_back())) return false;
  }
  return true;
}

// The optional is set only after the item has decoded, so a failure leaves it empty.
template <class T>
bool FastOpt(base::JsonView v, std::optional<T>* out) {
  if (v.absent()) return true;
  T item{};
  if (FromJson(v, &item)) return false;
  *out = std::move(item);
  return true;
}

// `t` holds zero values.
bool DecodeFast(base::JsonView j, CommandPayload& t) {
  // One view for each field, indexed by Field; a key the record lacks leaves a view that the
  // readers below take as absent.
  base::JsonView f[kFields];
  // A refusal at this point comes before anything is written to the record.
  if (!PayloadFields().Scan(j, f)) return false;
  std::string intent;
  using base::FlatBool;
  using base::FlatStr;
  using base::FlatTime;
  // The chain stops at the first field that does not fit and leaves the earlier ones filled, so
  // after false the record must be reset before it is used again. A field left out of this chain
  // would silently keep its default.
  const bool ok =
      FlatStr(f[kId], &t.id) && FlatStr(f[kWorkspaceId], &t.workspace_id) && FlatStr(f[kText], &t.text) &&
      FlatStr(f[kIssuedBy], &t.issued_by) && FlatTime(f[kIssuedAt], &t.issued_at) &&
      FlatStr(f[kStatus], &t.status) && FlatStr(f[kClaimedBy], &t.claimed_by) &&
      FastOptTime(f[kClaimedAt], &t.claimed_at) && FlatStr(f[kSummary], &t.summary) &&
      FlatStr(f[kError], &t.error) && FlatStr(f[kErrorForModel], &t.error_for_model) &&
      FastList(f[kBlockedActions], &t.blocked_actions) && FlatStr(f[kWaitingOn], &t.waiting_on) &&
      FlatStr(f[kFailureKind], &t.failure_kind) && FlatStr(f[kFailureNextStep], &t.failure_next_step) &&
      FlatStr(f[kLastFailure], &t.last_failure) && FlatStr(f[kLastFailureForModel], &t.last_failure_for_model) &&
      FlatStr(f[kExecutionId], &t.execution_id) && FastInt(f[kRecoveries], &t.recoveries) &&
      FastInt(f[kRuntimeSwitches], &t.runtime_switches) && FastInt(f[kInfraRetries], &t.infra_retries) &&
      FastInt(f[kAttempts], &t.attempts) && FastOptTime(f[kCompletedAt], &t.completed_at) &&
      FastOptTime(f[kQueuedAt], &t.queued_at) && FlatStr(f[kEmployeeId], &t.employee_id) &&
      FlatStr(f[kAcceptanceTestId], &t.acceptance_test_id) && FastStrList(f[kDependsOn], &t.depends_on) &&
      FlatStr(f[kParentTask], &t.parent_task) && FastOptStrList(f[kPermCeiling], &t.perm_ceiling) &&
      FastOptBool(f[kFilesTouched], &t.files_touched) && FlatStr(f[kTurnIntent], &intent) &&
      FlatBool(f[kDeliveredEarlierTurn], &t.delivered_earlier_turn) && FastOpt(f[kLoop], &t.loop) &&
      FlatStr(f[kRanRuntime], &t.ran_runtime) && FastList(f[kAttemptUsage], &t.attempt_usage) &&
      FlatStr(f[kVerdict], &t.verdict) && FastStrList(f[kTriedRuntimes], &t.tried_runtimes) &&
      FastList(f[kRuntimeExclusions], &t.runtime_exclusions) && FastOptTime(f[kArchivedAt], &t.archived_at) &&
      FastOptTime(f[kDeletedAt], &t.deleted_at) && FlatStr(f[kControl], &t.control) &&
      FastOptTime(f[kPausedAt], &t.paused_at) && FastStrList(f[kFollowUps], &t.follow_ups) &&
      FastOptTime(f[kCancelledAt], &t.cancelled_at) && FastOptTime(f[kAcceptedAt], &t.accepted_at) &&
      FastList(f[kNextActions], &t.next_actions) && FastOpt(f[kResultSummary], &t.result_summary) &&
      FlatStr(f[kContinuationState], &t.continuation_state) && FastList(f[kChoices], &t.choices);
  if (!ok) return false;
  // The same closing steps as in Decode. If they differed, a record's values would depend on which
  // path had read it.
  t.turn_intent = TurnIntent::FromWire(std::move(intent));
  if (t.attempts == 0 && t.recoveries > 0) t.attempts = t.recoveries;
  return true;
}

}  // namespace

base::Error FromJson(base::JsonView j, CommandPayload* out) {
  // Decode needs a record of zero values and may leave it half filled, so it works on a fresh one,
  // and the caller's record is replaced only on success.
  CommandPayload t;
  if (base::Error err = Decode(j, t)) return err;
  *out = std::move(t);
  return {};
}

base::Result<CommandPayload> DecodeTask(std::string_view json_text) {
  base::JsonDoc doc = base::ReadJson(json_text);
  if (!doc.ok()) return doc.error();
  CommandPayload t;
  if (base::Error err = Decode(doc.root(), t)) return err;
  // The record owns its strings and lists, so it can outlive the parsed document.
  return t;
}

// A null or missing list is an empty answer without an error; any other value that is not an array
// gives an error and no tasks. One bad record does not stop the rest, and the order of the good
// ones is kept.
TaskList DecodeTaskList(base::JsonView array) {
  TaskList out;
  if (array.absent()) return out;
  if (!array.is_array()) {
    out.error = base::JsonShapeError("", "任务列表", array);
    return out;
  }
  // Room for every record up front: the vector never grows in the loop, so finished records are
  // not moved.
  out.tasks.reserve(array.size());
  // Each record is decoded where it is kept, not moved there.
  for (base::JsonView e : array) {
    CommandPayload& t = out.tasks.emplace_back();
    if (DecodeFast(e, t)) continue;
    // Clears whatever the fast attempt left behind, since Decode expects zero values.
    t = CommandPayload{};
    if (base::Error err = Decode(e, t)) {
      // Removes the slot of the failed record, after which t must not be used.
      out.tasks.pop_back();
      // Keeps the first failure only. If the second and third of three records fail, the result is
      // one task and the second record's error.
      if (out.error.ok()) out.error = err;
    }
  }
  return out;
}

// Unreadable JSON or a body that is not an object gives an error and no tasks. The bodies null, {}
// and {"commands":null} all give an empty list without an error, while {"commands":5} gives the
// shape error from DecodeTaskList.
TaskList DecodeTaskListAnswer(std::string_view body) {
  base::JsonDoc doc = base::ReadJson(body);
  if (!doc.ok()) return TaskList{{}, doc.error()};
  bool is_null = false;
  if (base::Error err = jf::ExpectObject(doc.root(), "task list answer", &is_null)) return TaskList{{}, err};
  if (is_null) return {};
  base::JsonView commands = doc.root()["commands"];
  // Catches only a key that is not there; a null value goes on to DecodeTaskList, which also
  // answers with an empty list.
  if (commands.missing()) return {};
  return DecodeTaskList(commands);
}

}  // namespace vocab
