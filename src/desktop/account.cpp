/*
 * Reads the gateway address and credential from config.json, sends account requests with them and
 * turns the answers into JSON for the page. View, Detail and Action read the config anew for the
 * calls they make, then go through Call, which adds the headers, sorts failures into codes and
 * replaces the token in the gateway text it returns. View hands the registry to BuildAccountView,
 * which sorts the roles and groups hired employees by their tie to the current workspace. A
 * Failure that tests false means success, so an endpoint or an answer is used only after that
 * test.
 */
#include "desktop/account.h"

#include <algorithm>
#include <filesystem>

#include "platform/atomic_file.h"
#include "gateway/client.h"
#include "gateway/transport.h"
#include "vocab/text_util.h"

namespace desktop {
namespace {

using vocab::text::TrimSpace;

// 8u << 20 is 8,388,608 bytes, the cap Call sets on an answer's body.
constexpr std::size_t kAccountAnswerMax = 8u << 20;
// Caps only the cards listed in mine; the counts beside it are taken before the cut.
constexpr std::size_t kMineMax = 60;

// Every occurrence of the token in a text replaced: a gateway that echoes
// the request back must not bring the credential to the page.
std::string Scrub(std::string text, const std::string& token) {
  // An empty token would match at each position, and as each replacement lengthens the text, the
  // loop would not end.
  if (token.empty()) return text;
  // The search resumes three characters on, just past the inserted stars.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

// Every text of a document scrubbed, the names of object members too.
void ScrubJson(base::Json& v, const std::string& token) {
  if (token.empty()) return;
  if (v.is_string()) {
    v = Scrub(v.get<std::string>(), token);
  } else if (v.is_array()) {
    for (auto& e : v) ScrubJson(e, token);
  } else if (v.is_object()) {
    // Member names cannot be changed in place, so the object is rebuilt. Two names that become
    // equal once scrubbed collapse into one member, which keeps the later value.
    base::Json scrubbed = base::Json::object();
    for (auto& [key, e] : v.items()) {
      ScrubJson(e, token);
      scrubbed[Scrub(key, token)] = std::move(e);
    }
    v = std::move(scrubbed);
  }
}

// The parser's text for an answer that is not JSON, without the piece of
// the answer it quotes ("…; last read: '<input>'"): the quote is a cut of
// the body, which may hold the head of a credential that no scrub finds.
std::string ParseErrorOf(const base::Error& error, const std::string& token) {
  std::string text = Scrub(error.message(), token);
  if (auto quote = text.find("; last read:"); quote != std::string::npos) text.erase(quote);
  return text;
}

// The account shape of a failure: empty lists, zero counts and the error.
base::Json AccountErr(const Failure& f) {
  base::Json j = base::Json::object();
  j["principal_id"] = "";
  j["workspace"] = "";
  j["api"] = "";
  j["roles"] = base::Json::array();
  j["mine"] = base::Json::array();
  for (const char* k : {"mine_total", "mine_shown", "assigned_here", "unrestricted"}) j[k] = 0;
  // A coded failure carries its code and arguments; the plain text is used only when there is no
  // code. An empty Failure sets none of the three, which BuildAccountView relies on for its
  // starting shape.
  if (!f.code.empty()) j["error_code"] = f.code;
  if (!f.args.empty()) j["error_args"] = f.args;
  if (f.code.empty() && !f.text.empty()) j["error"] = f.text;
  return j;
}

// A JSON null counts as missing, and nothing is found when o is not an object, so nested lookups
// need no checks. A present value of the wrong type passes through unchanged, and callers that
// need an array must test for it.
base::Json ListOr(const base::Json& o, const char* key, base::Json fallback) {
  auto v = o.find(key);
  return v == o.end() || v->is_null() ? fallback : *v;
}

// An absent translation or permission list becomes null instead of being dropped, so the card's
// keys stay the same, apart from not_hireable_why, which appears only with a text.
base::Json RoleCard(const base::Json& row) {
  const base::Json def = ListOr(row, "definition", base::Json::object());
  const base::Json ui = ListOr(def, "ui", base::Json::object());
  base::Json c = base::Json::object();
  c["template_id"] = TextOf(def, "employee_template_id");
  c["role_key"] = TextOf(def, "role_key");
  c["version"] = TextOf(def, "version");
  c["hash"] = TextOf(def, "hash");
  for (const char* k : {"name_i18n", "role_i18n", "description_i18n", "workflow_i18n"}) c[k] = ListOr(def, k, nullptr);
  c["name_fallback"] = TextOf(def, "name");
  c["role_fallback"] = TextOf(def, "role");
  c["description_fallback"] = TextOf(def, "description");
  c["i18n_complete"] = ListOr(def, "i18n_complete", false);
  c["accent"] = TextOf(ui, "accent");
  c["order"] = ListOr(ui, "order", 0);
  c["hireable"] = ListOr(row, "hireable", false);
  if (const std::string why = TextOf(row, "not_hireable_why"); !why.empty()) c["not_hireable_why"] = why;
  c["hired_count"] = ListOr(row, "hired_count", 0);
  for (const char* k : {"core_permissions", "required_permissions", "capabilities"}) c[k] = ListOr(def, k, nullptr);
  return c;
}

// The sort key of a role. A missing or non-integer order counts as 0, so the string "2" sorts as
// 0, although RoleCard still passes it on as it came.
long long OrderOf(const base::Json& row) {
  const base::Json def = ListOr(row, "definition", base::Json::object());
  const base::Json ui = ListOr(def, "ui", base::Json::object());
  auto o = ui.find("order");
  return o != ui.end() && o->is_number_integer() ? o->get<long long>() : 0;
}

}  // namespace

// The checks run from directory to file, then api, workspace and token, and the first one lacking
// is named in the arguments. *ep is written only on success. A missing device is no failure; Call
// then leaves out its header.
Failure ReadAccountEndpoint(const StoreRoots& roots, AccountEndpoint* ep) {
  const std::string dir = IdentityStoreDir(roots);
  if (TrimSpace(dir).empty()) return Coded("account_not_configured", {"home"});
  auto data = platform::ReadStateFile((std::filesystem::path(dir) / "config.json").string());
  if (!data.ok()) return Coded("account_not_configured", {"config.json"});
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok() || !parsed->is_object()) {
    return NotJson("~/.marrowbay/config.json", parsed.ok() ? "not an object" : parsed.error().message());
  }
  AccountEndpoint e;
  e.api = std::string(TrimSpace(TextOf(*parsed, "api")));
  while (!e.api.empty() && e.api.back() == '/') e.api.pop_back();
  e.workspace = std::string(TrimSpace(TextOf(*parsed, "workspace")));
  e.token = std::string(TrimSpace(TextOf(*parsed, "token")));
  e.device = std::string(TrimSpace(TextOf(*parsed, "device")));
  if (e.api.empty()) return Coded("account_not_configured", {"api"});
  if (e.workspace.empty()) return Coded("account_not_configured", {"workspace"});
  if (e.token.empty()) return Coded("account_not_configured", {"token"});
  *ep = std::move(e);
  return {};
}

// Walks the sorted registry once, adding a role card per row and putting each hired employee into
// one of three groups, then fills mine from the groups in turn. A registry that is not an array
// gives empty lists and zero counts.
base::Json BuildAccountView(const base::Json& registry, const std::string& principal_id,
                            const std::string& workspace, const std::string& api) {
  base::Json j = AccountErr({});
  j["principal_id"] = principal_id;
  j["workspace"] = workspace;
  j["api"] = api;
  std::vector<base::Json> rows;
  if (registry.is_array()) rows.assign(registry.begin(), registry.end());
  // Rows of equal order must stay in the gateway's order, which std::sort would not promise.
  std::stable_sort(rows.begin(), rows.end(), [](const base::Json& a, const base::Json& b) { return OrderOf(a) < OrderOf(b); });
  std::vector<base::Json> here, anywhere, elsewhere;
  long long total = 0;
  for (const auto& row : rows) {
    j["roles"].push_back(RoleCard(row));
    const base::Json def = ListOr(row, "definition", base::Json::object());
    const base::Json instances = ListOr(row, "instances", base::Json::array());
    for (const auto& inst : instances.is_array() ? instances : base::Json::array()) {
      base::Json assigned = ListOr(inst, "assigned_workspaces", base::Json::array());
      // Anything but an array is read as an empty list, so that employee counts as unrestricted.
      if (!assigned.is_array()) assigned = base::Json::array();
      const bool unrestricted = assigned.empty();
      const bool is_here = std::any_of(assigned.begin(), assigned.end(),
                                       [&](const base::Json& w) { return w.is_string() && w.get<std::string>() == workspace; });
      base::Json card = base::Json::object();
      card["id"] = TextOf(inst, "id");
      card["name"] = TextOf(inst, "name");
      card["template_id"] = TextOf(def, "employee_template_id");
      card["assigned_workspaces"] = assigned;
      card["unrestricted"] = unrestricted;
      card["assigned_here"] = is_here;
      card["device_id"] = TextOf(inst, "device_id");
      card["definition_stale"] = ListOr(inst, "definition_stale", false);
      ++total;
      if (is_here) {
        here.push_back(std::move(card));
      } else if (unrestricted) {
        anywhere.push_back(std::move(card));
      } else {
        elsewhere.push_back(std::move(card));
      }
    }
  }
  j["mine_total"] = total;
  j["assigned_here"] = here.size();
  j["unrestricted"] = anywhere.size();
  // Employees of this workspace come first and those assigned elsewhere last, so the cut falls on
  // the latter first. With groups of 5, 6 and 60, the first 11 cards leave room for 49 of the last
  // group.
  for (auto* group : {&here, &anywhere, &elsewhere}) {
    for (auto& card : *group) {
      if (j["mine"].size() >= kMineMax) break;
      j["mine"].push_back(std::move(card));
    }
  }
  j["mine_shown"] = j["mine"].size();
  return j;
}

Account::Account(StoreRoots roots, std::chrono::milliseconds limit)
    : roots_(std::move(roots)), limit_(limit), transport_(std::make_unique<gateway::Transport>()) {}

// Defined here because the header only declares gateway::Transport, and unique_ptr needs the
// complete type to delete it.
Account::~Account() = default;

// The path is appended straight to ep.api, so it must begin with a slash, and an id within it must
// already be escaped.
Failure Account::Call(const AccountEndpoint& ep, const std::string& method, const std::string& path,
                      const base::Json* body, base::Json* out) const {
  gateway::HttpRequest req;
  req.method = method;
  // The workspace joins an existing query with & or starts one with ?. It is escaped for the URL
  // but goes into the header as it is.
  req.url = ep.api + path + (path.find('?') == std::string::npos ? "?ws=" : "&ws=") + gateway::QueryEscape(ep.workspace);
  req.headers = {{"Authorization", "Bearer " + ep.token}, {"X-Workspace-Id", ep.workspace}};
  if (!ep.device.empty()) req.headers.emplace_back("X-Device-Id", ep.device);
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.has_body = true;
    req.body = base::WriteJson(*body);
  }
  req.timeout = limit_;
  req.max_body = kAccountAnswerMax;
  auto sent = transport_->Send(req, /*partial_ok=*/false);
  if (!sent.ok()) return Coded("account_unreachable", {ep.api, Scrub(sent.error().message(), ep.token)});
  const int status = sent->status;
  if (status >= 200 && status <= 299) {
    // Without out, the status alone decides and the body is not parsed.
    if (out == nullptr) return {};
    auto parsed = base::ParseJson(sent->body);
    if (!parsed.ok()) return NotJson(method + " " + path, ParseErrorOf(parsed.error(), ep.token));
    *out = std::move(*parsed);
    // Parsed strings have their JSON escapes resolved; in the raw body, a token written with
    // escapes would not match.
    ScrubJson(*out, ep.token);
    return {};
  }
  if (status == 401 || status == 403) return Coded("account_unauthorized", {path});
  if (status == 404) return Coded("account_api_missing", {path});
  std::string code, text;
  auto parsed = base::ParseJson(sent->body);
  // An error body need not be JSON: without an object holding an error text, the start of the body
  // itself serves as the text.
  if (parsed.ok() && parsed->is_object()) {
    code = TextOf(*parsed, "code");
    text = TextOf(*parsed, "error");
  }
  // The body is scrubbed whole before it is cut: a cut through the
  // credential would leave its head where no scrub finds it.
  text = text.empty() ? CutText(Scrub(sent->body, ep.token), 300) : Scrub(text, ep.token);
  return Coded("account_http", {std::to_string(status), Scrub(code, ep.token), text});
}

base::Json Account::View() const {
  AccountEndpoint ep;
  if (Failure f = ReadAccountEndpoint(roots_, &ep)) return AccountErr(f);
  base::Json answer;
  if (Failure f = Call(ep, "GET", "/api/account/employee-registry", nullptr, &answer)) return AccountErr(f);
  if (!answer.is_object()) return AccountErr(NotJson("GET /api/account/employee-registry", "not an object"));
  return BuildAccountView(ListOr(answer, "registry", base::Json::array()), TextOf(answer, "principal_id"), ep.workspace,
                          ep.api);
}

// The id is trimmed, then escaped, so "a/b" goes out as a%2Fb and stays one path segment.
base::Json Account::Detail(const std::string& id_param) const {
  const std::string id(TrimSpace(id_param));
  if (id.empty()) return CodeAnswer("missing_employee_id");
  AccountEndpoint ep;
  if (Failure f = ReadAccountEndpoint(roots_, &ep)) return AccountErr(f);
  base::Json answer;
  if (Failure f = Call(ep, "GET", "/api/account/employees/" + gateway::PathEscape(id), nullptr, &answer)) {
    return AccountErr(f);
  }
  // A null answer becomes an empty object so that the workspace can be added; other non-objects
  // are refused.
  if (answer.is_null()) answer = base::Json::object();
  if (!answer.is_object()) return AccountErr(NotJson("GET /api/account/employees/" + id, "not an object"));
  answer["workspace"] = ep.workspace;
  return answer;
}

// The config is read before the action is looked at, so without a usable config even an unknown
// action answers with the config failure.
base::Json Account::Action(const std::string& body_text) const {
  auto parsed = base::ParseJson(body_text);
  if (!parsed.ok() || !parsed->is_object()) return CodeAnswer("bad_request_body");
  const base::Json& body = *parsed;
  AccountEndpoint ep;
  if (Failure f = ReadAccountEndpoint(roots_, &ep)) return AccountErr(f);
  const std::string action(TrimSpace(TextOf(body, "action")));
  std::string path;
  base::Json request = base::Json::object();
  if (action == "hire") {
    const std::string tid = TextOf(body, "template_id"), name = TextOf(body, "name");
    // Trimming serves only the test for blanks: template_id and name are sent as given, whereas
    // the id below is sent trimmed.
    if (TrimSpace(tid).empty() || TrimSpace(name).empty()) return CodeAnswer("missing_hire_args");
    path = "/api/account/employees";
    request = {{"template_id", tid}, {"name", name}};
  } else if (action == "assign" || action == "unassign" || action == "dismiss") {
    const std::string id(TrimSpace(TextOf(body, "id")));
    if (id.empty()) return CodeAnswer("missing_employee_id");
    path = "/api/account/employees/" + gateway::PathEscape(id) + "/" + action;
    // For dismiss the request stays an empty object, so the POST still carries the JSON body {}.
    if (action != "dismiss") request = {{"workspace_uuid", ep.workspace}};
  } else {
    base::Json j = base::Json::object();
    j["error_code"] = "unknown_action";
    j["error_args"] = std::vector<std::string>{TextOf(body, "action")};
    return j;
  }
  base::Json answer;
  // A failed call answers with code, arguments and message, without the empty lists that
  // AccountErr adds.
  if (Failure f = Call(ep, "POST", path, &request, &answer)) {
    base::Json j = base::Json::object();
    j["error_code"] = f.code;
    j["error_args"] = f.args;
    j["error"] = f.Message();
    return j;
  }
  return {{"ok", true}, {"employee", answer}};
}

}  // namespace desktop
