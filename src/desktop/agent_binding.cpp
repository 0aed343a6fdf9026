/*
 * Turns what the command-line program prints about local executors into the JSON answers of the
 * /api/agent/ route. FetchLocalAgents runs `agents --json` through the Bridge and decodes it;
 * BindingView projects the typed result, or builds an UNKNOWN view from the failure.
 * ParseAgentStatus reads `daemon status --json` separately, and StatusAnswer joins both into one
 * object. Failures travel as data, so `failure` has to be checked before `doc`, which can be half
 * filled when decoding failed.
 */
#include "desktop/agent_binding.h"

#include <httplib.h>

#include <map>

#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// "unknown" gives the same verdict as an unlisted code, but listing it keeps ProjectAgentBinding
// from adding the reason "cli_code_unknown".
const std::map<std::string, std::string, std::less<>> kBindingVerdicts = {
    {"ok", "MATCH"}, {"mismatch", "MISMATCH"}, {"none", "NO_AGENT"}, {"unknown", "UNKNOWN"}};

// A state missing here leaves the word at its default "UNKNOWN", the same word
// "installed_state_unknown" gets; raw_state tells the two apart.
const std::map<std::string, std::string, std::less<>> kDaemonStates = {
    {"running", "RUNNING"},
    {"installed_not_running", "INSTALLED_NOT_RUNNING"},
    {"installed_not_loaded", "PLIST_ORPHAN"},
    {"not_installed", "NOT_INSTALLED"},
    {"installed_state_unknown", "UNKNOWN"}};

// Typed reading: a member that is present must have its type (null counts
// as absent).
struct Reader {
  // Name of a field with the wrong type, empty while none was met. Reading goes on after an error,
  // so one check at the end is enough.
  std::string bad;

  // The pointer leads into `obj` and is valid only as long as that value lives unchanged.
  const base::Json* Get(const base::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(const base::Json& obj, const char* key, std::string* out) {
    if (const base::Json* v = Get(obj, key)) {
      if (v->is_string()) *out = v->get<std::string>();
      else if (bad.empty()) bad = key;
    }
  }
  void Bool(const base::Json& obj, const char* key, bool* out) {
    if (const base::Json* v = Get(obj, key)) {
      if (v->is_boolean()) *out = v->get<bool>();
      else if (bad.empty()) bad = key;
    }
  }
  // A number with a fraction part is refused even when whole: 41 is read, 41.0 sets `bad`.
  void Int(const base::Json& obj, const char* key, std::int64_t* out) {
    if (const base::Json* v = Get(obj, key)) {
      if (v->is_number_integer()) *out = v->get<std::int64_t>();
      else if (bad.empty()) bad = key;
    }
  }
  // A bad member inside an entry is reported under its own name: a text as an agent's pid sets
  // `bad` to "pid", not "agents". The entry is still appended; the set `bad` is what makes
  // DecodeLocalAgents refuse the document.
  void Entries(const base::Json& obj, const char* key, std::vector<LocalAgentEntry>* out) {
    const base::Json* v = Get(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) {
      if (bad.empty()) bad = key;
      return;
    }
    for (const auto& item : *v) {
      if (!item.is_object()) {
        if (bad.empty()) bad = key;
        continue;
      }
      LocalAgentEntry e;
      Int(item, "pid", &e.pid);
      Text(item, "workspace", &e.workspace);
      Text(item, "path", &e.path);
      Text(item, "binary", &e.binary);
      Text(item, "runtime_kind", &e.runtime_kind);
      Text(item, "liveness", &e.liveness);
      Bool(item, "serves_current", &e.serves_current);
      out->push_back(std::move(e));
    }
  }
};

std::string CodeOr(const Failure& f, std::string fallback) { return f.code.empty() ? fallback : f.code; }

}  // namespace

bool LocalAgentEntry::Alive() const { return liveness == "alive" || liveness == "alive_unverified_ident"; }

// The lists are appended to, not replaced, so `doc` should be freshly made. On a failure it keeps
// whatever was read.
Failure DecodeLocalAgents(const base::Json& raw, LocalAgentDoc* doc) {
  Reader r;
  r.Text(raw, "schema", &doc->schema);
  r.Text(raw, "code", &doc->code);
  r.Text(raw, "current_workspace", &doc->current_workspace);
  r.Text(raw, "current_path", &doc->current_path);
  r.Text(raw, "unknown_reason", &doc->unknown_reason);
  if (const base::Json* serving = r.Get(raw, "serving")) {
    if (!serving->is_array()) r.bad = "serving";
    else
      for (const auto& s : *serving) {
        if (s.is_string()) doc->serving.push_back(s.get<std::string>());
        else if (r.bad.empty()) r.bad = "serving";
      }
  }
  r.Entries(raw, "agents", &doc->agents);
  r.Entries(raw, "stale", &doc->stale);
  if (const base::Json* next = r.Get(raw, "next")) {
    if (!next->is_object()) {
      r.bad = "next";
    } else {
      r.Text(*next, "code", &doc->next_code);
      r.Text(*next, "command", &doc->next_command);
      if (const base::Json* k = r.Get(*next, "kill_candidates")) {
        // Starts from is_array() because the loop can also walk an object or a single value; those
        // stay refused. An empty array passes.
        bool ints = k->is_array();
        for (const auto& v : *k) ints = ints && v.is_number_integer();
        if (ints) doc->kill_candidates = *k;
        else if (r.bad.empty()) r.bad = "next.kill_candidates";
      }
    }
  }
  if (!r.bad.empty()) return NotJson("agents --json", "field " + r.bad + " has the wrong type");
  return {};
}

LocalAgents FetchLocalAgents(const Bridge& bridge) {
  LocalAgents a;
  CliRun run = bridge.Run({"agents", "--json"});
  if (run.failure) {
    a.failure = run.failure;
    return a;
  }
  auto parsed = base::ParseJson(run.out);
  if (!parsed.ok() || !parsed->is_object()) {
    a.failure = NotJson("agents --json", parsed.ok() ? "not a JSON object" : parsed.error().message());
    return a;
  }
  // Stored before decoding, so `raw` keeps the printed object even when a field has the wrong
  // type.
  a.raw = std::move(*parsed);
  a.failure = DecodeLocalAgents(a.raw, &a.doc);
  return a;
}

base::Json AgentsDocument(const LocalAgents& agents) {
  if (!agents.failure && agents.raw.is_object()) return agents.raw;
  base::Json j = base::Json::object();
  j["schema"] = "marrowbay.local-agents/v1";
  j["code"] = "unknown";
  j["mismatch"] = false;
  j["unknown_reason"] = agents.failure.code == "not_json" ? "cli_output_not_json" : "cli_unavailable";
  // A failure without a code, such as a plain exit status, leaves only "cli_unavailable" as the
  // reason.
  if (!agents.failure.code.empty()) {
    j["cli_error_code"] = agents.failure.code;
    if (!agents.failure.args.empty()) j["cli_error_args"] = agents.failure.args;
  }
  return j;
}

base::Json ProjectAgentBinding(const LocalAgentDoc& doc) {
  std::string reason = doc.unknown_reason;
  const std::string code(TrimSpace(doc.code));
  std::string verdict = "UNKNOWN";
  if (auto it = kBindingVerdicts.find(code); it != kBindingVerdicts.end()) {
    verdict = it->second;
  } else if (reason.empty()) {
    // The document's own reason wins; only without one is the unlisted code named, so "other"
    // gives "cli_code_other".
    reason = "cli_code_" + code;
  }
  std::vector<std::string> serving;
  for (const auto& s : doc.serving) {
    auto t = TrimSpace(s);
    if (!t.empty()) serving.emplace_back(t);
  }
  // Members are written out in the order they are set here, and the test compares the whole text,
  // so moving a line changes the output.
  base::Json v = base::Json::object();
  v["mismatch"] = verdict;
  v["config_workspace"] = std::string(TrimSpace(doc.current_workspace));
  v["workspace"] = vocab::text::Join(serving, " / ");
  // Only the first agent that does not serve the current workspace is described; the loop ends
  // there even if its pid is 0 and its binary empty.
  for (const auto& e : doc.agents) {
    if (e.serves_current) continue;
    if (e.pid != 0) v["pid"] = e.pid;
    if (!e.binary.empty()) v["binary"] = e.binary;
    break;
  }
  if (!doc.next_code.empty()) v["next_code"] = doc.next_code;
  if (!doc.next_command.empty()) v["next_command"] = doc.next_command;
  v["kill_candidates"] = doc.kill_candidates.is_array() ? doc.kill_candidates : base::Json::array();
  if (!reason.empty()) v["unknown_reason"] = reason;
  return v;
}

base::Json BindingFailureView(const Failure& failure) {
  base::Json v = base::Json::object();
  v["mismatch"] = "UNKNOWN";
  v["config_workspace"] = "";
  v["workspace"] = "";
  v["kill_candidates"] = base::Json::array();
  // A failure that carries only text is reported as "cli_not_found" too; its args are left out,
  // since they belong to a code of its own.
  v["binding_error_code"] = CodeOr(failure, "cli_not_found");
  if (!failure.code.empty() && !failure.args.empty()) v["binding_error_args"] = failure.args;
  return v;
}

base::Json BindingView(const LocalAgents& agents) {
  if (agents.failure) return BindingFailureView(agents.failure);
  return ProjectAgentBinding(agents.doc);
}

void MergeInto(base::Json& answer, const base::Json& view) {
  if (!answer.is_object() || !view.is_object()) return;
  for (auto it = view.begin(); it != view.end(); ++it) answer[it.key()] = it.value();
}

// `failure` matters only when the output can't be read: a run that exited with an error but
// printed a valid status is still taken at its word.
DaemonStatus ParseAgentStatus(std::string_view output, const Failure& failure) {
  DaemonStatus s;
  auto parsed = base::ParseJson(TrimSpace(output));
  // The checks run left to right: contains() comes before the index, and the integer test before
  // get(), so 1.0 or "1" as schema counts as unreadable.
  const bool readable = parsed.ok() && parsed->is_object() && parsed->contains("schema") &&
                        (*parsed)["schema"].is_number_integer() && (*parsed)["schema"].get<std::int64_t>() == 1;
  if (!readable) {
    s.unreadable = failure.code == "cli_not_found" ? "cli_unavailable" : "cli_output_not_json";
    return s;
  }
  s.raw_state = TextOf(*parsed, "state");
  if (auto it = kDaemonStates.find(s.raw_state); it != kDaemonStates.end()) s.word = it->second;
  auto running = parsed->find("running");
  // Otherwise `running` stays null, meaning not known, which is different from false.
  if (running != parsed->end() && running->is_boolean()) s.running = *running;
  s.pid = TextOf(*parsed, "pid");
  return s;
}

namespace {

base::Json StatusAnswer(const Bridge& bridge, const CliRun& action, const CliRun& status_run) {
  DaemonStatus st = ParseAgentStatus(status_run.out, status_run.failure);
  base::Json j = base::Json::object();
  j["out"] = action.out;
  j["state"] = st.word;
  j["daemon_running"] = st.running;
  if (!st.raw_state.empty()) j["daemon_state"] = st.raw_state;
  if (!st.pid.empty()) j["daemon_pid"] = st.pid;
  if (!st.unreadable.empty()) j["state_unknown_reason"] = st.unreadable;
  if (!action.failure.code.empty()) {
    j["err_code"] = action.failure.code;
    if (!action.failure.args.empty()) j["err_args"] = action.failure.args;
  }
  // A coded failure goes out as err_code and leaves this text empty; a plain one is put here.
  j["err"] = action.failure.code.empty() ? action.failure.text : std::string();
  // Fetched last, so after a start or stop the view shows the agents as they are then. None of the
  // view's names occur above: the daemon's process is "daemon_pid", the other agent's is "pid".
  MergeInto(j, BindingView(FetchLocalAgents(bridge)));
  return j;
}

}  // namespace

// The handler keeps a reference to `bridge`, which therefore has to outlive the routes.
void AddAgentRoutes(RouteTable& routes, const Bridge& bridge) {
  routes.Add("/api/agent/", WritingActions({"start", "stop"}),
             [&bridge](const httplib::Request&, httplib::Response& res, std::string_view action) {
               const std::vector<std::string> status_args = {"daemon", "status", "--json"};
               if (action == "local") {
                 WriteJson(res, AgentsDocument(FetchLocalAgents(bridge)));
               } else if (action == "status") {
                 CliRun st = bridge.Run(status_args);
                 // One run serves as both action and status, so a failed status call also shows up
                 // in err or err_code.
                 WriteJson(res, StatusAnswer(bridge, st, st));
               } else if (action == "start" || action == "stop") {
                 // The action has to finish before the status run begins, or the answer would
                 // describe the state before it.
                 CliRun done = bridge.Run({"daemon", action == "start" ? "install" : "uninstall"});
                 WriteJson(res, StatusAnswer(bridge, done, bridge.Run(status_args)));
               } else {
                 WriteJson(res, CodeAnswer("unknown_action", {std::string(action)}));
               }
             });
}

}  // namespace desktop
