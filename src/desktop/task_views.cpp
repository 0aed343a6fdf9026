/*
 * Answers the console's task and approval requests by running commands through the bridge and
 * reshaping what they print. A request goes from its route lambda through a check of its arguments
 * to one or more `bridge.Run` calls; JSON output then passes through ParseTaskStatus or
 * ParseTaskResult into a view, and ToJson makes the answer. TaskRunView joins both views with the
 * diff and a phase from the table, while CreateTask compares the task lists taken before and after
 * a run. Nothing is kept between requests: the statics are constant tables and one regular
 * expression.
 */
#include "desktop/task_views.h"

#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json_record.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// Counted in bytes, not characters: 6667 characters of three bytes each make 20001 bytes and are
// already cut.
constexpr std::size_t kDiffMax = 20000;

// Several statuses share a phase. RECOVERING is not in the table because it depends on more than
// the status; TaskPhaseOf derives it from WORKING. The transparent comparator `std::less<>` lets a
// string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>>& PhaseTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"pending", "QUEUED"},         {"blocked", "QUEUED"},          {"claimed", "WORKING"},
      {"waiting_approval", "BLOCKED_HUMAN"}, {"done", "DONE"},       {"failed", "FAILED"},
      {"unsupported", "FAILED"},     {"runtime_unavailable", "FAILED"}, {"dependency_failed", "FAILED"},
  };
  return table;
}

// The typed reading of a task document: `schema` must be 1; a value of the
// wrong type, like output that is no JSON object, is "not_json".
Failure DecodeTaskDocument(std::string_view output, const std::string& label, base::Json* doc) {
  auto parsed = base::ParseJson(TrimSpace(output));
  if (!parsed.ok()) return NotJson(label, parsed.error().message());
  if (!parsed->is_object()) return NotJson(label, "not an object");
  // Starts at 0 so that a document without a schema is refused below with "schema=0 want=1".
  int64_t schema = 0;
  base::JsonIn in(*parsed, label);
  in.Int("schema", &schema);
  if (base::Error err = in.error()) return NotJson(label, err.message());
  if (schema != 1) return NotJson(label, "schema=" + std::to_string(schema) + " want=1");
  *doc = std::move(*parsed);
  // An empty Failure means success and tests as false, which is why callers write `if (Failure f =
  // ...) return f`. `doc` is written on this path alone.
  return {};
}

// The id of a request: trimmed; a failure answer when it is blank or could
// be taken for a flag.
bool TaskIdOf(const httplib::Request& req, httplib::Response& res, std::string* id) {
  *id = std::string(TrimSpace(req.get_param_value("id")));
  // A parameter that is absent reads as an empty string, so it gets the same answer as a blank
  // one. On false the response is already written and the caller must return without running a
  // command.
  if (id->empty()) {
    WriteJson(res, CodeAnswer("missing_task_id"));
    return false;
  }
  if (id->front() == '-') {
    WriteJson(res, CodeAnswer("bad_argument", {*id}));
    return false;
  }
  return true;
}

// The failure object of the result and recovery routes: the error fields,
// with the command's own words as the text when there is no code.
base::Json TaskCliFailure(const Failure& failure, const std::string& output) {
  base::Json j = ErrFields("error", failure, output);
  // An error code wins over the text. Without one, output such as "错误: 找不到任务" becomes `error`;
  // blank output leaves the fields as ErrFields made them.
  if (!j.contains("error_code") && !TrimSpace(output).empty()) j["error"] = CutOutput(output);
  return j;
}

// A list route: the JSON list when the command gives one, else the text
// command's error fields.
void ListRoute(httplib::Response& res, const Bridge& bridge, const std::vector<std::string>& json_args,
               const std::vector<std::string>& text_args, const std::string& member) {
  // The failure of this first command is not reported. The text command runs as well when the JSON
  // command succeeds but its output does not parse or `member` is not an array, so one request can
  // cost two runs.
  CliRun run = bridge.Run(json_args);
  if (!run.failure) {
    auto parsed = base::ParseJson(run.out);
    if (parsed.ok() && parsed->is_object() && parsed->contains(member) && (*parsed)[member].is_array()) {
      base::Json j = base::Json::object();
      // Just this member is passed on; other keys of the command's object do not reach the page.
      j[member] = std::move((*parsed)[member]);
      WriteJson(res, j);
      return;
    }
  }
  CliRun text = bridge.Run(text_args);
  WriteJson(res, ErrFields("err", text.failure, text.out));
}

// The ids of `task list --json`; false when they cannot be had.
bool TaskIdsNow(const Bridge& bridge, std::vector<std::string>* ids) {
  CliRun run = bridge.Run({"task", "list", "--json"});
  if (run.failure) return false;
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto tasks = parsed->find("tasks");
  if (tasks == parsed->end() || !tasks->is_array()) return false;
  // Cleared after the checks, so a false return leaves `ids` as it was. An empty task list is a
  // success with no ids, which CreateTask must tell apart from a list it could not get.
  ids->clear();
  for (const auto& t : *tasks) ids->push_back(TextOf(t, "id"));
  return true;
}

// The command's exit alone does not give the id, so the new task is found by listing before the
// run, running, and listing again. Each path sets `outcome_code`; `task_id` is present only when
// one task was settled on.
base::Json CreateTask(const Bridge& bridge, const base::Json& body) {
  const std::string text(TrimSpace(TextOf(body, "text")));
  const std::string employee(TrimSpace(TextOf(body, "employee")));
  base::Json j = base::Json::object();
  if (text.empty()) {
    j["outcome_code"] = "empty_text";
    return j;
  }
  // The text is the last argument; a single word beginning with "-" would
  // be read as one of the command's own switches.
  if (text.front() == '-' && text.find_first_of(" \t\r\n") == std::string::npos) {
    // Refused before any command runs: "--help" ends here, while "-x fix it" goes on because it
    // contains whitespace.
    j["outcome_code"] = "cli_failed";
    j["error_code"] = "bad_argument";
    j["error_args"] = std::vector<std::string>{text};
    return j;
  }
  std::vector<std::string> before, after;
  // A list that fails here does not stop the creation; it is remembered, and the outcome becomes
  // "ambiguous" once the task has been run.
  const bool before_known = TaskIdsNow(bridge, &before);
  std::vector<std::string> args = {"task", "run"};
  if (!employee.empty()) args.insert(args.end(), {"--employee", employee});
  args.push_back(text);
  CliRun run = bridge.Run(args);
  // Set before the failure check, so the page gets the command's words whether or not the run
  // succeeded.
  j["raw"] = CutOutput(run.out);
  if (run.failure) {
    j["outcome_code"] = "cli_failed";
    // A failure without a code is told by `outcome_code` and `raw` alone.
    if (!run.failure.code.empty()) {
      j["error_code"] = run.failure.code;
      j["error_args"] = run.failure.args;
    }
    return j;
  }
  const bool after_known = TaskIdsNow(bridge, &after);
  // Both lists are needed for the difference. With an unknown `before` taken as empty, each task
  // that already existed would look new.
  if (!before_known || !after_known) {
    j["outcome_code"] = "ambiguous";
    return j;
  }
  CreatedTask created = PickCreatedTask(before, after, run.out);
  j["outcome_code"] = created.outcome;
  if (!created.id.empty()) j["task_id"] = created.id;
  return j;
}

// Runs three commands in turn and answers with whatever could be read. A status or result that
// fails becomes an empty view, not an error field, so one failing command does not hide the
// others.
base::Json TaskRunView(const Bridge& bridge, const std::string& id) {
  RecoveryView recovery;
  CliRun status = bridge.Run({"task", "status", id, "--json"});
  // The parser fills `raw` even when it fails; the reset drops it again, so an unreadable status
  // leaves a wholly empty view here, unlike on the recovery route.
  if (status.failure || ParseTaskStatus(status.out, &recovery)) recovery = {};
  ResultView result;
  CliRun res = bridge.Run({"task", "result", id, "--json"});
  if (res.failure || ParseTaskResult(res.out, &result)) result = {};
  CliRun diff = bridge.Run({"task", "diff", id});

  base::Json j = base::Json::object();
  j["id"] = id;
  // The status document comes first; the result's status fills in when the first is unreadable or
  // has none.
  const std::string st = recovery.status.empty() ? result.status : recovery.status;
  if (!st.empty()) j["status"] = st;
  const std::string phase = TaskPhaseOf(st, recovery);
  if (!phase.empty()) j["phase"] = phase;
  // Tells the page outright whether a phase was found, since `phase` is left out for an unknown
  // status.
  j["phase_known"] = !phase.empty();
  j["recovery"] = recovery.ToJson();
  j["result"] = result.ToJson();
  const std::string cut = CutText(diff.out, kDiffMax);
  if (!cut.empty()) j["diff"] = cut;
  // Fixed text, the same for each task: the cells of the page that have no data here, each with
  // the reason.
  static const std::pair<const char*, const char*> kGaps[] = {
      {"plan",
       "server sends loop.plan on GET /commands; cmd/vantrel wfCommand drops it, and `task list --json` does not "
       "re-emit it"},
      {"current",
       "progress lines exist only in `vantrel task watch <id>` (text, blocking); `task status --json` collapses them "
       "to last_heartbeat / last_progress"},
      {"subagents",
       "server sends parent_task on GET /commands; cmd/vantrel wfCommand drops it, so `task list --json` cannot "
       "group children under a parent"},
      {"artifacts",
       "hash / size / artifact_note come back from GET /commands/{id}/changes; cmd/vantrel wfFileChange drops them "
       "and `task diff` has no --json"},
  };
  base::Json gaps = base::Json::array();
  for (const auto& [cell, missing] : kGaps) gaps.push_back({{"cell", cell}, {"missing_cli", missing}});
  j["gaps"] = std::move(gaps);
  return j;
}

}  // namespace

const std::vector<std::string>& TaskStatusCodes() {
  static const std::vector<std::string> codes = {"pending", "claimed", "done", "failed", "unsupported",
                                                 "blocked", "runtime_unavailable", "waiting_approval",
                                                 "dependency_failed"};
  return codes;
}

std::string TaskPhaseTableFault() {
  for (const auto& status : TaskStatusCodes()) {
    if (!PhaseTable().count(status)) return "taskrun: 任务状态 " + status + " 没有归段 —— 它会静默落进兜底";
  }
  // After the loop every known status is in the table, and the codes are distinct, so a larger
  // table must hold a key that is no known status. The size comparison would prove nothing if it
  // came before the loop.
  if (PhaseTable().size() > TaskStatusCodes().size()) return "taskrun: 归段表里有 taskStatusCodes() 之外的档";
  return {};
}

std::string StampOrDash(const base::Time& t) {
  if (t.IsZero()) return "—";
  // The layout has month, day, hour and minute but no year, so stamps exactly a year apart look
  // alike.
  return base::FormatLayout(t.Local(), "01-02 15:04");
}

// PutText leaves an empty text out, so a missing key means "not known". The count, the flags and
// `raw` are written without that test, and `raw` may be "".
base::Json RecoveryView::ToJson() const {
  base::Json j = base::Json::object();
  PutText(j, "task_id", task_id);
  PutText(j, "status", status);
  PutText(j, "device", device);
  PutText(j, "runtime", runtime);
  PutText(j, "execution_id", execution_id);
  j["recoveries"] = recoveries;
  PutText(j, "last_heartbeat", last_heartbeat);
  PutText(j, "last_progress", last_progress);
  j["progress_known"] = progress_known;
  j["never_ran"] = never_ran;
  j["heartbeat_only"] = heartbeat_only;
  PutText(j, "failure_kind", failure_kind);
  PutText(j, "failure_next_step", failure_next_step);
  j["raw"] = raw;
  PutText(j, "parse_warning_code", parse_warning_code);
  return j;
}

// The two `files_touched` words, `artifact_gap_code` and `raw` are present even when empty, as in
// the reset view of TaskRunView; the other texts are left out when empty.
base::Json ResultView::ToJson() const {
  base::Json j = base::Json::object();
  PutText(j, "status", status);
  PutText(j, "machine", machine);
  PutText(j, "completed_at", completed_at);
  PutText(j, "summary", summary);
  PutText(j, "error_text", error_text);
  j["files_touched"] = files_touched;
  j["files_touched_note_code"] = files_touched_note_code;
  j["artifact_gap_code"] = artifact_gap_code;
  j["raw"] = raw;
  PutText(j, "parse_warning_code", parse_warning_code);
  return j;
}

// `output` must not point into `*view`, which is cleared before `output` is read.
Failure ParseTaskStatus(std::string_view output, RecoveryView* view) {
  *view = {};
  view->raw = std::string(output);
  base::Json doc;
  if (Failure f = DecodeTaskDocument(output, "task status --json", &doc)) return f;
  // Fields are read into a local view and moved out at the end, so a wrong type halfway through
  // leaves the caller with `raw` and no half-filled view.
  RecoveryView v;
  v.raw = view->raw;
  base::Time heartbeat, progress;
  int64_t recoveries = 0;
  base::JsonIn in(doc, "task status --json");
  in.Str("id", &v.task_id);
  in.Str("status", &v.status);
  in.Str("device", &v.device);
  in.Str("runtime", &v.runtime);
  in.Str("execution_id", &v.execution_id);
  in.Int("recoveries", &recoveries);
  in.Bool("progress_known", &v.progress_known);
  in.Time("last_heartbeat", &heartbeat);
  in.Time("last_progress", &progress);
  in.Str("failure_kind", &v.failure_kind);
  in.Str("failure_next_step", &v.failure_next_step);
  // One check covers all the reads above; nothing from `v` may be used before it.
  if (base::Error err = in.error()) return NotJson("task status --json", err.message());
  v.recoveries = recoveries;
  v.last_heartbeat = StampOrDash(heartbeat);
  v.last_progress = StampOrDash(progress);
  // Both flags need `progress_known`, and they exclude each other because they want opposite
  // heartbeats. With progress known, two null times give `never_ran`; a heartbeat at 10:00 and
  // null progress give `heartbeat_only`.
  v.never_ran = v.progress_known && heartbeat.IsZero() && progress.IsZero();
  v.heartbeat_only = v.progress_known && !heartbeat.IsZero() && progress.IsZero();
  // Tests for the key, not the value: a status that is present but empty gives no warning.
  if (!doc.contains("status")) v.parse_warning_code = "status_recovery";
  *view = std::move(v);
  return {};
}

Failure ParseTaskResult(std::string_view output, ResultView* view) {
  *view = {};
  view->raw = std::string(output);
  view->artifact_gap_code = "artifact";
  base::Json doc;
  if (Failure f = DecodeTaskDocument(output, "task result --json", &doc)) return f;
  ResultView v;
  v.raw = view->raw;
  // Set a second time because moving `v` out replaces the whole of `*view`; the first assignment
  // serves the failing returns.
  v.artifact_gap_code = "artifact";
  base::Time completed;
  base::JsonIn in(doc, "task result --json");
  in.Str("status", &v.status);
  in.Str("machine", &v.machine);
  in.Time("completed_at", &completed);
  in.Str("summary", &v.summary);
  in.Str("error_text", &v.error_text);
  if (base::Error err = in.error()) return NotJson("task result --json", err.message());
  // Read by hand because a plain bool could not tell a missing key, null and false apart.
  // `touched` points into `doc`, which must stay unchanged until the last use below.
  const auto touched = doc.find("files_touched");
  if (touched != doc.end() && !touched->is_null() && !touched->is_boolean()) {
    return NotJson("task result --json", "files_touched is not a truth value");
  }
  if (TrimSpace(v.machine).empty()) v.machine = "—";
  v.completed_at = StampOrDash(completed);
  if (touched == doc.end() || touched->is_null()) {
    v.files_touched = "unreported";
  } else {
    v.files_touched = touched->get<bool>() ? "changed" : "unchanged";
  }
  // A missing key gives "unreported" with the note "unparsed"; null gives "unreported" for both;
  // true gives "changed" for both.
  v.files_touched_note_code = touched == doc.end() ? "unparsed" : v.files_touched;
  // There is room for one warning, and "files" wins: {"schema":1} lacks both keys and reports
  // "files".
  if (touched == doc.end()) {
    v.parse_warning_code = "files";
  } else if (!doc.contains("status")) {
    v.parse_warning_code = "status_result";
  }
  *view = std::move(v);
  return {};
}

std::string TaskPhaseOf(std::string_view status, const RecoveryView& recovery) {
  auto it = PhaseTable().find(TrimSpace(status));
  if (it == PhaseTable().end()) return {};
  // Signs of recovery change WORKING and no other phase: "claimed" with 2 recoveries is
  // RECOVERING, but "blocked" with 2 recoveries stays QUEUED.
  if (it->second == "WORKING" && (recovery.recoveries > 0 || recovery.heartbeat_only)) return "RECOVERING";
  return it->second;
}

CreatedTask PickCreatedTask(const std::vector<std::string>& before, const std::vector<std::string>& after,
                            std::string_view output) {
  // Ids are trimmed on both sides, so padding does not make an old task look new. The count of new
  // ids relies on `after` naming each id once.
  std::set<std::string> old;
  for (const auto& id : before) old.insert(std::string(TrimSpace(id)));
  std::vector<std::string> fresh;
  for (const auto& id : after) {
    std::string t(TrimSpace(id));
    if (!t.empty() && !old.count(t)) fresh.push_back(std::move(t));
  }
  if (fresh.empty()) return {"", "not_found"};
  if (fresh.size() == 1) return {fresh.front(), "created"};
  // Sorting makes the choice independent of the list's order when a printed word is the start of
  // more than one new id.
  std::sort(fresh.begin(), fresh.end());
  // Takes whole words of at least eight lower-case hex digits. The word boundaries keep
  // "xffff0000" from matching.
  static const RE2 kTaskId(R"(\b([0-9a-f]{8,})\b)");
  re2::StringPiece rest(output.data(), output.size());
  std::string digits;
  while (RE2::FindAndConsume(&rest, kTaskId, &digits)) {
    for (const auto& id : fresh) {
      // The output may print a shortened id: "ffff0000" picks "ffff0000aa". A word that starts no
      // new id is passed over and the next one is tried.
      if (id.starts_with(digits)) return {id, "created"};
    }
  }
  return {"", "ambiguous"};
}

// The handlers keep a reference to `bridge`, so it must outlive the route table.
void AddTaskRoutes(RouteTable& routes, const Bridge& bridge) {
  routes.Add("/api/tasks", ReadOnly(), [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
    ListRoute(res, bridge, {"task", "list", "--json"}, {"task", "list"}, "tasks");
  });
  routes.Add("/api/task", ReadOnly(), [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
    std::string id;
    if (!TaskIdOf(req, res, &id)) return;
    const std::string asked = req.get_param_value("action");
    // The action becomes a command argument, so anything but the exact words "result" and "diff"
    // turns into "status", "DIFF" included.
    const std::string action = asked == "result" || asked == "diff" ? asked : "status";
    CliRun run = bridge.Run({"task", action, id});
    base::Json j = ErrFields("err", run.failure, run.out);
    j["action"] = action;
    WriteJson(res, j);
  });
  routes.Add("/api/approvals", ReadOnly(),
             [&bridge](const httplib::Request&, httplib::Response& res, std::string_view) {
               ListRoute(res, bridge, {"approval", "list", "--json"}, {"approval", "list"}, "approvals");
             });
  routes.Add("/api/approval/act", PostOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               const base::Json body = BodyObject(req);
               const std::string id = TextOf(body, "id"), verb = TextOf(body, "verb");
               // `verb` and `id` both become arguments, so the two verbs are matched exactly and
               // an id that looks like a flag is refused. All these cases share one answer code.
               if (id.empty() || id.front() == '-' || (verb != "approve" && verb != "reject")) {
                 WriteJson(res, CodeAnswer("bad_approval_args"));
                 return;
               }
               CliRun run = bridge.Run({"approval", verb, id});
               WriteJson(res, ErrFields("err", run.failure, run.out));
             });
  routes.Add("/api/task/result", ReadOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               std::string id;
               if (!TaskIdOf(req, res, &id)) return;
               CliRun run = bridge.Run({"task", "result", id, "--json"});
               ResultView view;
               // The output is parsed only when the command succeeded; otherwise the command's own
               // failure is the one reported.
               Failure f = run.failure ? run.failure : ParseTaskResult(run.out, &view);
               if (!f) {
                 WriteJson(res, view.ToJson());
                 return;
               }
               base::Json j = TaskCliFailure(f, run.out);
               // The failure object is not built from the view, so the code that ToJson would have
               // written is added here.
               j["artifact_gap_code"] = "artifact";
               WriteJson(res, j);
             });
  routes.Add("/api/task/recovery", ReadOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               std::string id;
               if (!TaskIdOf(req, res, &id)) return;
               CliRun run = bridge.Run({"task", "status", id, "--json"});
               RecoveryView view;
               Failure f = run.failure ? run.failure : ParseTaskStatus(run.out, &view);
               WriteJson(res, f ? TaskCliFailure(f, run.out) : view.ToJson());
             });
  routes.Add("/api/task/create", PostOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               WriteJson(res, CreateTask(bridge, BodyObject(req)));
             });
  routes.Add("/api/task/run", ReadOnly(),
             [&bridge](const httplib::Request& req, httplib::Response& res, std::string_view) {
               std::string id;
               if (!TaskIdOf(req, res, &id)) return;
               WriteJson(res, TaskRunView(bridge, id));
             });
}

}  // namespace desktop
