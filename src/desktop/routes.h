// The console's route table and the rule that guards it. Paths ending in
// "/" match their whole subtree (the longest registered prefix wins); every
// other path matches only itself; a path nobody claims falls to the root.
// Before any route runs, the request must name this server in its Host
// header, carry the console's key (console_key.h), and, when it changes
// state, be a POST that comes, when it says where it comes from, from the
// console's own page. Every answer forbids framing.
//
// Routes and their answers (JSON, status 200, unless said otherwise;
// "fields" are the error fields of failure.h: <p>_code, <p>_args, <p>, out):
//   GET  /                        the page; 404 text for other unclaimed paths
//   GET  /api/version             {product, version, build, commit, official, toolchain, platform}
//   GET  /api/i18n, /api/links, /api/commands, GET|POST /api/prefs      language.h
//   GET  /api/summary, POST /api/use                                     workspace_summary.h
//   POST /api/pair, GET|POST /api/pair/session, GET /api/qr (POST {api} regenerates),
//        GET /api/pair/session.png, /qr.png, /api/mobile-qr.png          pairing.h
//   GET  /api/agent/local|status, POST /api/agent/start|stop             agent_binding.h
//   POST /api/agent/run/start|stop                                       run_control.h
//   GET  /api/perms, /api/employees, /api/skills; POST /api/env-bootstrap   fields "err"
//   GET  /api/runtimes, /api/env   the command's JSON as printed, else fields "error"
//   POST /api/runtime/test {kind}  the entry's health_test, else error_code missing_kind|no_such_runtime
//   GET  /api/tasks                {tasks: [...]} | fields "err" of `task list`
//   GET  /api/approvals            {approvals: [...]} | fields "err" of `approval list`
//   GET  /api/task?id&action       fields "err" + action (status|result|diff)
//   POST /api/approval/act {id, verb}   fields "err" | error_code bad_approval_args
//   GET  /api/task/result?id       {status, machine, completed_at, summary, error_text, files_touched,
//                                   files_touched_note_code, artifact_gap_code, raw, parse_warning_code}
//                                  | fields "error" + artifact_gap_code
//   GET  /api/task/recovery?id     {task_id, status, device, runtime, execution_id, recoveries, last_heartbeat,
//                                   last_progress, progress_known, never_ran, heartbeat_only, failure_kind,
//                                   failure_next_step, raw, parse_warning_code} | fields "error"
//   GET  /api/task/run?id          {id, status, phase, phase_known, recovery, result, diff, gaps: [{cell, missing_cli}]}
//   POST /api/task/create {text, employee}   {outcome_code: created|ambiguous|not_found|cli_failed|empty_text,
//                                   task_id, raw, error_code, error_args}
//        (the task routes answer error_code missing_task_id | bad_argument for an id that is blank or a flag)
//   GET  /api/runtime-state        {schema, source, device_id, generated_at, age_seconds, ttl_seconds, fresh,
//                                   stale_reason, fallback_reason_code|args, runtimes: [{state, sources, missing,
//                                   cooldown_*, validate_error, validate_error_code}], fields_without_source,
//                                   not_in_schema, capability_only, last_failure_blocked_code,
//                                   ledger_warning_code|args, error|error_code|error_args}
//   GET  /api/perm-cards, POST /api/perm-grant?key   {source, cards: [{key, state, local_only, hint_code, raw}],
//                                   runtime, adapter, readonly_enforceable, enforce_warning_code,
//                                   parse_warning_code|args, raw, err, err_code|args, granted_key, grant_output};
//                                   an unknown tier: status 400, err_code unknown_key
//   GET  /api/env-state            {tools, tiers: [{tier, tools}], cli_counts, counts_disagree, toolchains, error*}
//   GET  /api/dev-tools            {tools, runtimes: [{tool, runtime, categories, install, no_install_code, probed,
//                                   state, usable, tier, version, binary_path, container_name}], goos, probed,
//                                   probe_error_code|args}
//   POST /api/dev-tools/install {tool}   fields "err" + tool, installed_state | error_code unknown_tool
//   GET  /api/system-check         {items: [{check, state, detail_code, detail_args, repair, source}], counts,
//                                   can_start, start_blocked_by, cli_path, generated_at}
//   POST /api/repair {action, all} {ran: [{action, outcome_code, raw, evidence, evidence_at}], check, skipped}
//   GET  /api/local-state          {present, schema, build, at, runs: [{at, from_build, to_build, actions}]}
//   GET  /api/tool-channel         {read, rows: [{kind, tier, state, why}], path}
//   GET  /api/employee-view        {base, base_ok, base_fixable, employees: [card], hint_code, error*}
//        ?view=account             {principal_id, workspace, api, roles, mine, mine_total, mine_shown,
//                                   assigned_here, unrestricted, error*}
//        ?view=detail&id           the gateway's employee + workspace | account error shape
//   POST /api/employee-view {action, template_id, name, id}   {ok, employee} | {error_code, error_args, error}
//   GET  /api/employee-provision   the provisioning plan | fields "error"
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace desktop {

// What a request does on its route.
enum class Access { kRead, kWrite };

// Which requests of a route change state: the method, and for a subtree
// route the rest of the path after its prefix.
using AccessRule = std::function<Access(std::string_view method, std::string_view rest)>;
AccessRule ReadOnly();
AccessRule PostOnly();
// GET (and any method but POST) reads; POST writes.
AccessRule ReadOrPost();
// A subtree whose listed actions write; the others read.
AccessRule WritingActions(std::set<std::string> actions);

using Handler = std::function<void(const httplib::Request&, httplib::Response&, std::string_view rest)>;

struct Route {
  std::string path;
  AccessRule access;
  Handler handler;
};

class RouteTable {
 public:
  // Later registrations of the same path replace the earlier one.
  void Add(std::string path, AccessRule access, Handler handler);
  // The route of a path, with the rest of the path after a subtree's
  // prefix; the root route ("/") when nothing else matches (null without one).
  const Route* Match(std::string_view path, std::string_view* rest) const;
  std::vector<std::string> Paths() const;

 private:
  std::vector<Route> routes_;
};

// A refusal of the guard: the status and the plain text to answer.
struct Refusal {
  int status = 0;
  std::string text;
};

// The Host header must name this server (against pages of other names
// that resolve to 127.0.0.1).
std::optional<Refusal> CheckHost(std::string_view host, int port);

// The guard for a server listening on 127.0.0.1 at `port`. `host` is the
// Host header ("" when missing), `origin` the Origin header when present.
std::optional<Refusal> CheckRequest(std::string_view host, const std::optional<std::string>& origin,
                                    std::string_view method, Access access, int port);

// Answers. JSON: Content-Type "application/json; charset=utf-8", compact,
// one line feed; bytes: a command's own JSON as it printed it.
void WriteJson(httplib::Response& res, const base::Json& value);
void WriteJsonBytes(httplib::Response& res, std::string_view bytes);
void WritePlain(httplib::Response& res, int status, std::string_view text);
void WritePng(httplib::Response& res, std::string bytes);
// The page, sent as it is: `html` must outlive the answer (the embedded
// page does). The HTTP library would otherwise compress a text answer for
// every browser that accepts it, with brotli at its slowest setting: about
// a third of a second for the page, where loopback carries it whole in well
// under a millisecond.
void WritePage(httplib::Response& res, std::string_view html);

// The body of a request read as a JSON object; an empty object when it is
// not one.
base::Json BodyObject(const httplib::Request& req);
// A text member of an object; "" when missing or not a text.
std::string TextOf(const base::Json& object, std::string_view key);
// Sets a text member only when the text is not empty.
void PutText(base::Json& object, const char* key, const std::string& value);

}  // namespace desktop
