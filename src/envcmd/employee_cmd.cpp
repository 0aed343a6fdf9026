/*
 * Runs the employee sub-words that read or change one employee's standing through the gateway.
 * RunEmployeeEnvWord picks a Run function by the first word and hands it the remaining words; that
 * function parses them, builds a gateway client, makes its requests and prints the result. The
 * readiness path passes the gateway's reply through the schema tables below, so printing and JSON
 * output work on records of known shape. The skill and runtime paths read the reply directly
 * through the tolerant getters Text, Int, Flag and List. An Error that tests true is a failure,
 * and a default one means success.
 */
#include "envcmd/employee_cmd.h"

#include <cstdlib>
#include <sstream>

#include "base/quote.h"
#include "base/timefmt.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "provision/registry.h"
#include "vocab/text_util.h"
#include "workforce/helpers.h"
#include "workforce/manifest.h"
#include "workforce/templates.h"

namespace envcmd {
namespace {

using base::Json;

// The shape of a record the agent reads from the gateway and writes again.
enum class Kind { kText, kFlag, kInt, kTexts, kObject, kObjects, kObjectOrNull };
// One key of a record schema. ValueOf dereferences sub without a check for kObject, kObjects and
// kObjectOrNull, so those kinds must name a table; the others leave it null. With omitEmpty the
// key is left out when its value is empty, otherwise it is written even if the input lacked it.
struct Field {
  const char* key;
  Kind kind;
  bool omitEmpty;
  const std::vector<Field>* sub;
};

// Neither key is optional, so a row without a template still gets an object with an empty id and
// name.
const std::vector<Field> kTemplateRef = {{"id", Kind::kText, false, nullptr}, {"name", Kind::kText, false, nullptr}};
const std::vector<Field> kReason = {
    {"check", Kind::kText, false, nullptr},  {"ok", Kind::kFlag, false, nullptr},
    {"detail", Kind::kText, false, nullptr}, {"next", Kind::kText, true, nullptr},
    {"owner", Kind::kText, true, nullptr},   {"unknown", Kind::kFlag, true, nullptr},
    {"evidence", Kind::kTexts, true, nullptr},
};
// Shared by env_items, missing_required and missing_optional in kReadiness, so a change here
// alters all three lists.
const std::vector<Field> kGap = {
    {"tool", Kind::kText, false, nullptr},         {"category", Kind::kText, false, nullptr},
    {"state", Kind::kText, false, nullptr},        {"required", Kind::kFlag, false, nullptr},
    {"ok", Kind::kFlag, false, nullptr},           {"unknown", Kind::kFlag, true, nullptr},
    {"auto_fixable", Kind::kFlag, false, nullptr}, {"why_needed", Kind::kText, false, nullptr},
    {"why_missing", Kind::kText, true, nullptr},   {"next_step", Kind::kText, false, nullptr},
};
const std::vector<Field> kSkillGap = {
    {"skill_id", Kind::kText, false, nullptr},     {"label", Kind::kText, false, nullptr},
    {"missing_perms", Kind::kTexts, true, nullptr}, {"missing_env", Kind::kTexts, true, nullptr},
    {"why", Kind::kText, false, nullptr},
};
const std::vector<Field> kDomainSource = {{"name", Kind::kText, false, nullptr},
                                          {"available", Kind::kFlag, false, nullptr},
                                          {"why", Kind::kText, false, nullptr},
                                          {"instead", Kind::kText, false, nullptr}};
const std::vector<Field> kAuthGap = {{"tool", Kind::kText, false, nullptr},
                                     {"installed_means", Kind::kText, false, nullptr},
                                     {"still_needs", Kind::kText, false, nullptr},
                                     {"answered_by", Kind::kText, false, nullptr}};
// Lists marked false, such as reasons and env_items, appear as null when the input lacks them,
// while those marked true vanish. Both forms read back as an empty list through List.
const std::vector<Field> kReadiness = {
    {"template_id", Kind::kText, false, nullptr},
    {"role_key", Kind::kText, false, nullptr},
    {"display_name", Kind::kText, false, nullptr},
    {"template_name", Kind::kText, false, nullptr},
    {"state", Kind::kText, false, nullptr},
    {"state_why", Kind::kText, false, nullptr},
    {"reasons", Kind::kObjects, false, &kReason},
    {"checks_passed", Kind::kInt, false, nullptr},
    {"checks_total", Kind::kInt, false, nullptr},
    {"env_ready", Kind::kInt, false, nullptr},
    {"env_required", Kind::kInt, false, nullptr},
    {"env_percent", Kind::kInt, false, nullptr},
    {"env_items", Kind::kObjects, false, &kGap},
    {"missing_required", Kind::kObjects, true, &kGap},
    {"missing_optional", Kind::kObjects, true, &kGap},
    {"auto_fixable", Kind::kTexts, true, nullptr},
    {"missing_perms", Kind::kTexts, true, nullptr},
    {"missing_core_perms", Kind::kTexts, true, nullptr},
    {"pending_perms", Kind::kTexts, true, nullptr},
    {"acceptance_not_run", Kind::kTexts, true, nullptr},
    {"acceptance_failed", Kind::kTexts, true, nullptr},
    {"unverified_skills", Kind::kObjects, true, &kSkillGap},
    {"domain_sources", Kind::kObjects, true, &kDomainSource},
    {"auth_gaps", Kind::kObjects, true, &kAuthGap},
};
// RunEmployeeReadiness indexes template and readiness on const rows, where the key must exist.
// Keep omitEmpty false for these two, or a row with null readiness would lose the key and break
// that lookup.
const std::vector<Field> kRow = {
    {"id", Kind::kText, false, nullptr},        {"name", Kind::kText, false, nullptr},
    {"status", Kind::kText, false, nullptr},    {"device_id", Kind::kText, false, nullptr},
    {"template", Kind::kObject, false, &kTemplateRef}, {"readiness", Kind::kObjectOrNull, false, &kReadiness},
    {"readiness_error", Kind::kText, false, nullptr},
};

// Names just the key, not the path to it, so a bad "name" in a row and one in a nested record give
// the same message.
base::Error ShapeError(const std::string& key) { return base::Error::New("员工清单里 " + key + " 的类型不对", "json"); }

// Declared ahead because ValueOf and Reencode call each other: a record is re-encoded field by
// field, and a field may itself hold records.
base::Result<Json> Reencode(const Json& in, const std::vector<Field>& schema);

// Turns one input value into the value to write. A missing key and an explicit null count as the
// same thing and yield a default for the kind, while a value of the wrong type is an error rather
// than being converted.
base::Result<Json> ValueOf(const Json* v, const Field& f) {
  const bool absent = v == nullptr || v->is_null();
  switch (f.kind) {
    case Kind::kText:
      if (absent) return Json("");
      if (!v->is_string()) return ShapeError(f.key);
      return *v;
    case Kind::kFlag:
      if (absent) return Json(false);
      if (!v->is_boolean()) return ShapeError(f.key);
      return *v;
    case Kind::kInt:
      if (absent) return Json(0);
      if (!v->is_number_integer()) return ShapeError(f.key);
      return *v;
    // An absent list becomes null, but an empty array stays an empty array, so the two remain
    // distinct unless omitEmpty drops them both. One entry that is not a string rejects the whole
    // list.
    case Kind::kTexts: {
      if (absent) return Json();
      if (!v->is_array()) return ShapeError(f.key);
      for (const auto& x : *v) {
        if (!x.is_string()) return ShapeError(f.key);
      }
      return *v;
    }
    // An absent object is built from an empty one, which fills in the defaults of its sub-schema
    // instead of giving null.
    case Kind::kObject:
      return Reencode(absent ? Json::object() : *v, *f.sub);
    // Here null is kept, because for readiness it carries meaning: the table prints
    // readiness_error in place of the figures.
    case Kind::kObjectOrNull:
      if (absent) return Json();
      return Reencode(*v, *f.sub);
    case Kind::kObjects: {
      if (absent) return Json();
      if (!v->is_array()) return ShapeError(f.key);
      Json out = Json::array();
      // The first bad element ends the loop with its error, so no partial list is returned. A null
      // element is also refused, as Reencode accepts objects alone.
      for (const auto& x : *v) {
        auto r = Reencode(x, *f.sub);
        if (!r.ok()) return r.error();
        out.push_back(std::move(*r));
      }
      return out;
    }
  }
  return Json();
}

// Decides what omitEmpty drops: null, "", false and []. The number 0 and an empty object do not
// count as empty, so marking a kInt field omitEmpty would have no effect.
bool EmptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_array() && v.empty());
}

// Walks the schema rather than the input, which is how unknown keys disappear without being looked
// at. A wrong type in a known key fails the whole record, and that error passes up unchanged
// through any outer records.
base::Result<Json> Reencode(const Json& in, const std::vector<Field>& schema) {
  if (!in.is_object()) return ShapeError("记录");
  Json out = Json::object();
  for (const auto& f : schema) {
    auto it = in.find(f.key);
    auto v = ValueOf(it == in.end() ? nullptr : &*it, f);
    if (!v.ok()) return v.error();
    if (f.omitEmpty && EmptyValue(*v)) continue;
    out[f.key] = std::move(*v);
  }
  return out;
}

// Reads a string, giving "" for a missing key or another type. Callers can therefore print a field
// without checking first, but cannot tell an absent value from an empty one.
std::string Text(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Missing or non-integer values read as 0. For env_percent that prints as 0%, since EnvPercentText
// keeps its unknown text for negative numbers.
int64_t Int(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool Flag(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference into o, so o must outlive its use. The fallback is static for the same
// reason: a local empty array would be gone before the caller's loop began. Null lists written by
// ValueOf also end up here as empty.
const Json& List(const Json& o, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : kEmpty;
}

bool EmpHasFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The separator goes in once s has some text, so leading empty entries add none: {"", "a", "b"}
// joined with "+" gives "a+b".
std::string JoinTexts(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

// Pads to n characters, counting UTF-8 bytes that are not continuation bytes (10xxxxxx). For "缺a"
// and n = 4, the four bytes hold two characters, so two spaces are added. Longer text is returned
// whole, never cut. The count is of characters, not screen columns, so wide characters still take
// more room.
std::string PadRunes(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= n ? s : s + std::string(n - chars, ' ');
}

std::string EnvPercentText(int64_t p) { return p < 0 ? "不知道" : std::to_string(p) + "%"; }

std::string DashList(const std::vector<std::string>& v) { return v.empty() ? "—" : JoinTexts(v, " "); }

// Expects a readiness object already re-encoded by kReadiness. The optional lists may be missing
// from it, and each such section then prints nothing.
void PrintReadinessDetail(const std::string& name, const Json& r, std::ostream& out) {
  out << "\n── " << name << "（" << Text(r, "template_name") << "）· " << Text(r, "state") << " ─────────────────\n";
  out << "   " << Text(r, "state_why") << "\n";
  for (const auto& reason : List(r, "reasons")) {
    const bool ok = Flag(reason, "ok");
    // Unknown is tested before ok, so a check that could not be decided shows "?" even when ok is
    // false. The next step below depends on ok alone and is still printed in that case.
    const char* mark = Flag(reason, "unknown") ? "?" : ok ? "✓" : "✗";
    out << "   " << mark << " " << PadRunes(Text(reason, "check"), 20) << " " << Text(reason, "detail");
    if (!ok && !Text(reason, "next").empty()) {
      out << "\n       → " << Text(reason, "next") << "（归 " << Text(reason, "owner") << "）";
    }
    out << "\n";
  }
  for (const auto& g : List(r, "missing_required")) {
    out << "   ⛔ 缺 " << PadRunes(Text(g, "tool"), 14) << " [" << Text(g, "category") << "] " << Text(g, "next_step")
        << "\n      为什么要它：" << Text(g, "why_needed") << "\n";
  }
  for (const auto& g : List(r, "missing_optional")) {
    out << "   ⚠️ 可选缺 " << PadRunes(Text(g, "tool"), 11) << " [" << Text(g, "category")
        << "] —— 少了它会降级，不会拦住他\n";
  }
  for (const auto& sg : List(r, "unverified_skills")) {
    std::string why(vocab::text::TrimSpace(Text(sg, "why")));
    const std::string semi = "；";
    // The mark is three bytes in UTF-8, so it is compared and removed as a whole; dropping one
    // byte would leave broken text. "缺权限；" is 12 bytes, the tail matches at 9, and 9 bytes remain.
    // Testing the size first keeps the unsigned subtraction from wrapping on short text.
    if (why.size() >= semi.size() && why.compare(why.size() - semi.size(), semi.size(), semi) == 0) {
      why.erase(why.size() - semi.size());
    }
    out << "   ★ " << why << "\n";
  }
  for (const auto& d : List(r, "domain_sources")) {
    out << "   · 没有 " << Text(d, "name") << " —— " << Text(d, "why") << "。你现在能做的：" << Text(d, "instead") << "\n";
  }
}

// Fetches one path and returns the parsed reply without checking its shape; that is left to the
// callers. The label goes to the client with the retried request.
base::Result<Json> GetJson(const platform::CancelToken& ctx, gateway::Client& c, const std::string& label,
                           const std::string& path) {
  auto url = c.Url(path);
  if (!url.ok()) return url.error();
  Json answer;
  if (auto e = c.GetWithTransportRetry(ctx, label, *url, &answer)) return e;
  return answer;
}

// The exact id or name; else the one employee whose name holds the text.
base::Result<std::string> ResolveEmployeeID(const platform::CancelToken& ctx, gateway::Client& c, const std::string& text) {
  auto list = workforce::FetchEmployees(ctx, c);
  if (!list.ok()) return list.error();
  // Partial matches are gathered while the scan goes on, because an exact match later in the list
  // must still win. With names "Ann Lee" and "Ann", the text "Ann" first adds "Ann Lee" here, then
  // returns the id of "Ann". The pointers refer into list, which stays unchanged until the
  // function returns.
  std::vector<const workforce::WfEmployee*> part;
  for (const auto& e : *list) {
    if (e.ID == text || e.Name == text) return e.ID;
    if (e.Name.find(text) != std::string::npos) part.push_back(&e);
  }
  // One partial match is accepted. Several are refused with their names listed, so that the caller
  // never acts on a guessed employee.
  if (part.size() == 1) return part.front()->ID;
  if (part.empty()) return base::Error::New("这个工作区里没有叫 " + base::Quote(text) + " 的员工");
  std::vector<std::string> names;
  for (const auto* e : part) names.push_back(e->Name);
  return base::Error::New(base::Quote(text) + " 对上了好几个：[" + JoinTexts(names, " ") + "] —— 说全名或用 id");
}

std::string EmployeeRuntimeUsage() {
  std::string u =
      "用法: {cmd} employee runtime <名字或 id> [--prefer <家>] [--only <家[,家…]>|--any] [--no-prefer]\n"
      "  --prefer <家>     优先用这一家（不是限制，只是排在前面）\n"
      "  --no-prefer       取消偏好，交给调度器自己挑\n"
      "  --only <家[,家…]> 只允许这几家接他的活\n"
      "  --any             放开限制（本机装了哪家都能接）\n"
      "例子：\n"
      "  {cmd} employee runtime 研究员 --only claude,codex\n"
      "  {cmd} employee runtime 研究员 --prefer claude\n"
      "  {cmd} employee runtime 研究员 --any";
  const std::string cmd = front::ProgName();
  // The 5 below is the length of "{cmd}". The search resumes after the inserted name, so a program
  // name that itself held "{cmd}" could not make the loop run forever.
  for (std::size_t at = u.find("{cmd}"); at != std::string::npos; at = u.find("{cmd}", at + cmd.size())) {
    u.replace(at, 5, cmd);
  }
  return u;
}

}  // namespace

// A missing or null employees key gives null, while an empty array gives an empty array. The JSON
// output keeps that difference; the printed view treats both as no employees. One malformed row
// fails the whole call.
base::Result<Json> ReadinessRows(const Json& answer) {
  if (!answer.is_object()) return ShapeError("employees");
  auto it = answer.find("employees");
  if (it == answer.end() || it->is_null()) return Json();
  if (!it->is_array()) return ShapeError("employees");
  Json rows = Json::array();
  for (const auto& row : *it) {
    auto r = Reencode(row, kRow);
    if (!r.ok()) return r.error();
    rows.push_back(std::move(*r));
  }
  return rows;
}

// Prints a table of employees with details below it, or with --json a single document. The JSON
// form holds the templates in any case, so --templates matters for the printed view alone.
base::Error RunEmployeeReadiness(const platform::CancelToken& ctx, front::Config& cfg,
                                 const std::vector<std::string>& args, front::Io& io) {
  const bool json = EmpHasFlag(args, "--json");
  const bool templates = EmpHasFlag(args, "--templates");
  gateway::ClientOptions opts;
  // With --json, the client's own output goes to the error stream, so that standard output holds
  // nothing but the document.
  opts.out = json ? &io.err : &io.out;
  gateway::Client c(cfg, opts);
  auto answer = GetJson(ctx, c, "读取员工清单", "/employees");
  if (!answer.ok()) return answer.error();
  auto rows = ReadinessRows(*answer);
  if (!rows.ok()) return rows.error();
  // Built before the branch, since both the JSON document and the printed template table use them.
  std::vector<workforce::EmployeeManifest> manifests;
  for (const auto& t : workforce::EmployeeTemplates()) manifests.push_back(workforce::BuildEmployeeManifest(t));
  if (json) {
    Json doc = Json::object();
    Json cats = Json::array();
    for (const auto& m : provision::AllEnvCategoryMeta()) cats.push_back(provision::EnvCategoryMetaToJson(m));
    doc["categories"] = cats;
    doc["employees"] = *rows;
    Json tpl = Json::array();
    for (const auto& m : manifests) tpl.push_back(workforce::ToJson(m));
    doc["templates"] = tpl;
    io.out << base::WriteJsonIndentLine(doc);
    return {};
  }
  // The type is tested first because rows may be null here, when the reply had no employees key.
  if (rows->is_array() && !rows->empty()) {
    front::CjkTabWriter tw(io.out, 2);
    tw << "员工\t岗位\t注册状态\t环境\t八项\t差在哪\n";
    for (const auto& row : *rows) {
      const Json& r = row["readiness"];
      const std::string tname = Text(row["template"], "name");
      // A row whose readiness is null still gets a line, with its readiness_error in the last
      // column, so the employee does not drop out of the table.
      if (r.is_object()) {
        tw << Text(row, "name") << "\t" << tname << "\t" << Text(r, "state") << "\t" << EnvPercentText(Int(r, "env_percent"))
           << "\t" << std::to_string(Int(r, "checks_passed")) + "/" + std::to_string(Int(r, "checks_total")) << "\t"
           << workforce::Ellipsis(Text(r, "state_why"), 52) << "\n";
      } else {
        tw << Text(row, "name") << "\t" << tname << "\t（算不出）\t—\t—\t" << workforce::Dash(Text(row, "readiness_error"))
           << "\n";
      }
    }
    (void)tw.Flush();
    // A second pass, after the flush, puts the details below the finished table. Rows without
    // readiness are skipped, as there is nothing to detail.
    for (const auto& row : *rows) {
      if (row["readiness"].is_object()) PrintReadinessDetail(Text(row, "name"), row["readiness"], io.out);
    }
  } else {
    io.out << "这个工作区里还没有 AI 员工。\n雇一个：" << front::ProgName() << " employee create\n";
  }
  if (templates) {
    io.out << "\n── 还能雇哪几个（模板 · 与是否已雇无关）────────────────\n";
    front::CjkTabWriter tw(io.out, 2);
    tw << "模板\t岗位\t必需环境\t可选环境\t要的权限\t联网\n";
    for (const auto& m : manifests) {
      tw << m.Identity.TemplateID << "\t" << m.Identity.DisplayName << "\t" << DashList(m.RequiredToolNames()) << "\t"
         << DashList(m.OptionalToolNames()) << "\t"
         << (m.RequiredPermissions.empty() ? "—" : JoinTexts(m.RequiredPermissions, "+")) << "\t" << m.WebMode << "\n";
    }
    (void)tw.Flush();
  }
  return {};
}

// Records the result of one acceptance test. The first argument is the employee, and flags are
// read from the second on. A test counts as passed unless --fail is given. Missing arguments are
// reported before the gateway is asked for anything.
base::Error RunEmployeeAccept(const platform::CancelToken& ctx, front::Config& cfg,
                              const std::vector<std::string>& args, front::Io& io) {
  const std::string p = front::ProgName();
  if (args.empty()) {
    return base::Error::New("用法: " + p +
                            " employee accept <员工名或 id> --test <验收 id> --task <任务 id> --evidence "
                            "<一句看得见的东西>…\n      没过：… --test <id> --fail --why <差在哪>");
  }
  std::string test, task, by, byName, why;
  std::vector<std::string> evidence, artifacts;
  bool failed = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following word and moves i onto it, so the loop does not read the value as a flag.
    // For "Ann --test t1 --fail", i goes from 1 to 2 here and the loop continues at 3. At the end
    // of the arguments it returns "", so a trailing --test is treated as missing.
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--test") test = next();
    else if (a == "--task") task = next();
    else if (a == "--by") by = next();
    else if (a == "--by-name") byName = next();
    else if (a == "--why") why = next();
    else if (a == "--evidence" || a == "--artifact") {
      // Both flags may be repeated, and each use adds one entry to its own list. Empty values are
      // dropped.
      std::string v = next();
      if (!v.empty()) (a == "--evidence" ? evidence : artifacts).push_back(v);
    } else if (a == "--fail") failed = true;
  }
  if (test.empty()) return base::Error::New("缺 --test（这条验收的 id，见 `" + p + " employee readiness`）");
  if (byName.empty()) {
    // getenv returns null when USER is unset, and a std::string must not be built from null, hence
    // the fallback to "". The name is then left out of the body.
    const char* user = std::getenv("USER");
    byName = user ? user : "";
  }
  if (by.empty()) by = "human";
  gateway::Client c(cfg, gateway::ClientOptions{.out = &io.out});
  auto id = ResolveEmployeeID(ctx, c, args[0]);
  if (!id.ok()) return id.error();
  // Optional keys are added when they have a value. The test id, the result, verified_by and
  // verified_at are sent in every case.
  Json body = Json::object();
  body["test_id"] = test;
  if (!task.empty()) body["task_id"] = task;
  body["passed"] = !failed;
  if (!evidence.empty()) body["evidence"] = evidence;
  if (!artifacts.empty()) body["artifact_hashes"] = artifacts;
  body["verified_by"] = by;
  if (!byName.empty()) body["verifier_name"] = byName;
  body["verified_at"] = base::FormatRFC3339(base::Time::NowUTC());
  if (!why.empty()) body["why"] = why;
  auto url = c.Url("/employees/" + *id + "/acceptance");
  if (!url.ok()) return url.error();
  Json answer;
  base::Error e = c.DoJson(gateway::Ctx{ctx, std::nullopt, gateway::Resend::kAllowed}, "POST", *url, &body, &answer);
  // A request that succeeds but answers with something other than an object is also reported as a
  // failure. The wrapped error keeps the original kind and changes only the message.
  if (!e && !answer.is_object()) e = base::Error::New("验收记录的回答不是对象", "json");
  if (e) return base::Error::New("记验收失败：" + e.message(), e.kind());
  // These lines repeat what was sent; nothing is read from the reply beyond its being an object.
  io.out << "已记下：" << test << " · " << (failed ? "没过" : "通过") << "（判定人 " << by << "/" << byName << "）\n";
  for (const auto& ev : evidence) io.out << "   证据： " << ev << "\n";
  io.out << "再看一眼准备度：" << p << " employee readiness\n";
  return {};
}

// Shows the gateway's skill record for one employee. --json may stand anywhere among the
// arguments, since it is filtered out before the name is taken; words after the name are ignored.
base::Error RunEmployeeSkill(const platform::CancelToken& ctx, front::Config& cfg,
                             const std::vector<std::string>& args, front::Io& io) {
  std::vector<std::string> positional;
  for (const auto& a : args) {
    if (a != "--json") positional.push_back(a);
  }
  if (positional.empty()) return base::Error::New("用法: " + front::ProgName() + " employee skill <名字或 id> [--json]");
  gateway::Client c(cfg, gateway::ClientOptions{.out = &io.out});
  auto emp = workforce::FindEmployee(ctx, c, positional[0]);
  if (!emp.ok()) return emp.error();
  auto v = GetJson(ctx, c, "读取员工技能", "/employees/" + emp->ID + "/skill");
  if (!v.ok()) return v.error();
  if (EmpHasFlag(args, "--json")) {
    // Writes the reply as received. It does not go through a schema, so keys this code does not
    // know are kept.
    io.out << base::WriteJson(*v) << "\n";
    return {};
  }
  const Json& s = *v;
  io.out << workforce::Dash(Text(s, "employee_name")) << "（" << workforce::Dash(Text(s, "employee_role")) << "）\n"
         << "  技能      " << workforce::Dash(Text(s, "skill_name")) << " " << Text(s, "skill_version") << "\n"
         << "  状态      " << workforce::Dash(Text(s, "skill_status")) << "（够条件的能力 " << Int(s, "sufficient_capabilities")
         << "/" << Int(s, "total_capabilities") << "）\n";
  if (!Text(s, "last_verified_at").empty()) io.out << "  上次验证  " << Text(s, "last_verified_at") << "\n";
  else io.out << "  上次验证  从来没有设备上报过（不等于他做不到，是我们还没证据）\n";
  if (!List(s, "capabilities").empty()) {
    io.out << "  能力逐条：\n";
    front::CjkTabWriter tw(io.out, 2);
    tw << "    能力\t状态\t依据\n";
    for (const auto& cap : List(s, "capabilities")) {
      // An entry without a name falls back to its capability key, so the row still has a label.
      std::string name = Text(cap, "name").empty() ? Text(cap, "capability") : Text(cap, "name");
      tw << "    " << name << "\t" << workforce::Dash(Text(cap, "status")) << "\t" << workforce::Dash(Text(cap, "why")) << "\n";
    }
    // Flushed before more text goes straight to io.out, to keep the sections in order. Unlike in
    // the readiness tables, a write error here ends the command.
    if (auto e = tw.Flush()) return e;
  }
  if (!List(s, "environment").empty()) {
    io.out << "  他那台机器上的工具链：\n";
    front::CjkTabWriter tw(io.out, 2);
    tw << "    工具\t在不在\t版本\t说明\n";
    for (const auto& env : List(s, "environment")) {
      tw << "    " << Text(env, "tool") << "\t" << (Flag(env, "present") ? "有" : "缺") << "\t"
         << workforce::Dash(Text(env, "version")) << "\t" << workforce::Dash(Text(env, "why")) << "\n";
    }
    if (auto e = tw.Flush()) return e;
  }
  // Collects the strings of one list and skips entries of other types. An absent list gives an
  // empty vector, and the matching line below is then not printed.
  auto texts = [&s](const char* key) {
    std::vector<std::string> out;
    for (const auto& x : List(s, key)) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    }
    return out;
  };
  if (auto a = texts("required_artifacts"); !a.empty()) io.out << "  交付必须有  " << JoinTexts(a, " / ") << "\n";
  if (auto a = texts("required_validators"); !a.empty()) io.out << "  必须跑过    " << JoinTexts(a, " / ") << "\n";
  if (Flag(s, "human_review")) io.out << "  交付前要人复核\n";
  return {};
}

// Changes which Runtimes may take an employee's tasks and which one is preferred. Flags and the
// name may come in any order. All argument checks finish before the client is built, so a bad
// command line sends no request.
base::Error RunEmployeeRuntime(const platform::CancelToken& ctx, front::Config& cfg,
                               const std::vector<std::string>& args, front::Io& io) {
  const std::string usage = EmployeeRuntimeUsage();
  if (args.empty()) return base::Error::New(usage);
  // The given flags are kept apart from the values because the body must hold only the settings
  // the user named. An empty prefer string alone could not show whether --prefer was used.
  bool any = false, onlyGiven = false, preferGiven = false, noPrefer = false;
  std::vector<std::string> only;
  std::string prefer, name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--any") {
      any = true;
    } else if (a == "--only") {
      if (i + 1 >= args.size()) return base::Error::New("--only 后面要跟至少一家 Runtime（如 claude,codex）");
      // Splits on commas, trims each part and drops empty ones: "claude, ,codex" gives claude and
      // codex. Repeating --only adds to the same list instead of replacing it.
      std::stringstream parts(args[++i]);
      for (std::string part; std::getline(parts, part, ',');) {
        std::string t(vocab::text::TrimSpace(part));
        if (!t.empty()) only.push_back(t);
      }
      onlyGiven = true;
      // A value such as "," leaves no names. It must stop here, because the empty list it would
      // send is exactly what --any sends to lift the limit.
      if (only.empty()) {
        return base::Error::New(
            "--only 至少要给一家。想放开限制请用 --any（空清单 = 不约束，而「一家都不允许」会让这个员工彻底接不到活 —— "
            "两者不许写成同一个写法）");
      }
    } else if (a == "--prefer") {
      if (i + 1 >= args.size()) return base::Error::New("--prefer 后面要跟一家 Runtime（如 claude）");
      prefer = args[++i];
      preferGiven = true;
    } else if (a == "--no-prefer") {
      noPrefer = true;
    } else if (a.rfind("-", 0) == 0) {
      return base::Error::New("未知参数 " + base::Quote(a) + "\n" + usage);
    } else if (!a.empty()) {
      // A second plain word is refused rather than replacing the first. This also catches a name
      // with a space in it that was typed without quotes.
      if (!name.empty()) {
        return base::Error::New("只能给一个员工名字（已经给了 " + base::Quote(name) + "，又来一个 " + base::Quote(a) + "）");
      }
      name = a;
    }
  }
  if (name.empty()) return base::Error::New(usage);
  // Checked after the loop, so the clash is found whichever flag came first.
  if (any && !only.empty()) return base::Error::New("--any 和 --only 是相反的两件事，只能给一个");
  if (!any && !onlyGiven && !preferGiven && !noPrefer) return base::Error::New("没有要改的东西。\n" + usage);
  gateway::Client c(cfg, gateway::ClientOptions{.out = &io.out});
  auto emp = workforce::FindEmployee(ctx, c, name);
  if (!emp.ok()) return emp.error();
  Json body = Json::object();
  // Three cases: --any sends an empty array, --only sends its names, and with neither the key is
  // left out. Sending an empty array in the last case would make a change of preference look like
  // a request to lift the limit.
  if (any || onlyGiven) body["eligible_runtimes"] = any ? Json::array() : Json(only);
  // An empty string stands for no preference. When both --prefer and --no-prefer are given,
  // --no-prefer decides.
  if (preferGiven || noPrefer) body["preferred_runtime"] = noPrefer ? "" : prefer;
  auto url = c.Url("/employees/" + emp->ID + "/runtime");
  if (!url.ok()) return url.error();
  Json answer;
  if (auto e = c.DoJson(gateway::Ctx{ctx, std::nullopt, gateway::Resend::kAllowed}, "POST", *url, &body, &answer)) return e;
  // From here on the text comes from the gateway's reply, not from the arguments, so settings not
  // named in this call are shown too if the reply has them.
  io.out << workforce::Dash(Text(answer, "name")) << " 的 Runtime 设置已更新。\n";
  if (Text(answer, "preferred_runtime").empty()) io.out << "  偏好      没有（调度器自己挑）\n";
  else io.out << "  偏好      " << Text(answer, "preferred_runtime") << "\n";
  std::vector<std::string> allowed;
  for (const auto& x : List(answer, "eligible_runtimes")) {
    if (x.is_string()) allowed.push_back(x.get<std::string>());
  }
  // An empty or absent list is shown as no limit, in line with the empty array that --any sends.
  if (!allowed.empty()) {
    io.out << "  允许哪几家  " << JoinTexts(allowed, " / ") << "\n"
           << "  注意：本机一家都没装这几家的话，他的任务没人接得走 —— 先用 " << front::ProgName()
           << " runtimes 看这台机器上有哪几家。\n";
  } else {
    io.out << "  允许哪几家  不约束（本机装了哪家都能接他的活）\n";
  }
  return {};
}

// The result has two layers. An empty optional means the word belongs to someone else and the
// caller may try other handlers; a present Error means the word was handled here, and success is
// then a present Error that tests false.
std::optional<base::Error> RunEmployeeEnvWord(const platform::CancelToken& ctx, front::Config& cfg,
                                              const std::vector<std::string>& words, front::Io& io) {
  if (words.empty()) return std::nullopt;
  const std::string& w = words[0];
  // Safe for a single word, since words is known not to be empty: rest is then empty, and accept,
  // skill and runtime answer with their usage text.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (w == "readiness" || w == "ready" || w == "env") return RunEmployeeReadiness(ctx, cfg, rest, io);
  if (w == "accept") return RunEmployeeAccept(ctx, cfg, rest, io);
  if (w == "skill") return RunEmployeeSkill(ctx, cfg, rest, io);
  if (w == "runtime") return RunEmployeeRuntime(ctx, cfg, rest, io);
  return std::nullopt;
}

}  // namespace envcmd
