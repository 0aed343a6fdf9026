/*
 * Turns the words after `env` into a probe of the machine's tools, a dry-run plan, an evidence
 * report to the gateway, or installs. RunEnv picks the handler and loads the workspace
 * configuration for those that start from it; probing, installing and loading go through the
 * EnvServices callbacks, so a caller can replace them. BuildLocalProvisionPlan joins the gateway's
 * employee list with local probes and serves the plan, the default bootstrap and the JSON probe.
 * In the JSON forms standard output holds one document and notices go to standard error. A
 * bootstrap that got install results ends by probing again.
 */
#include "envcmd/env_cmd.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "gateway/client.h"
#include "gateway/workspace_ops.h"
#include "platform/os.h"
#include "provision/bootstrap.h"
#include "provision/probe.h"
#include "provision/registry.h"
#include "provision/runtime_installs.h"
#include "vocab/text_util.h"
#include "workforce/helpers.h"

namespace envcmd {
namespace {

using provision::EnvStatus;

std::string EnvUsage() {
  const std::string p = front::ProgName();
  return p + " env —— 开发环境探测与自举\n"
             "\n"
             "  report             把本机 probe 的结果上报给服务端（不装任何东西）\n"
             "                     ★ 补齐之后要再跑一次它，否则界面上还是补齐之前那份\n"
             "  plan               这一轮该补哪几条、为什么、是谁需要（干跑，什么都不装）\n"
             "                     ★ 只算「已注册员工 + 当前工作区 + Required + 可用户级安装」\n"
             "  probe              探测机器上的开发工具链（go/java/android_sdk/xcode/mysql/node/python）\n"
             "                     输出五态：ENV_READY / ENV_MISSING / ENV_BOOTSTRAPPABLE_USERSPACE /\n"
             "                              ENV_REQUIRES_SYSTEM_CHANGE / BLOCKED_ENVIRONMENT\n"
             "  bootstrap          按 env plan 那份计划自动补齐（**不是**补整张注册表）\n"
             "                     --all 才补整张注册表 —— 那是逃生口，不是默认路径\n"
             "                     ★ 只自动执行 ENV_BOOTSTRAPPABLE_USERSPACE（用户级安装）\n"
             "                     ★ ENV_REQUIRES_SYSTEM_CHANGE 只记录不执行（需用户确认）\n"
             "\n"
             "安全边界：\n"
             "  允许自动执行：只读检测 / 用户目录级安装 / brew install（幂等，不覆盖）\n"
             "  禁止自动执行：sudo / 改系统目录 / 覆盖现有工具链 / 改全局 shell profile\n";
}

bool EnvHasFlag(const std::vector<std::string>& words, std::string_view flag) {
  return std::find(words.begin(), words.end(), flag) != words.end();
}

std::string DashIfEmpty(const std::string& s) { return s.empty() ? "—" : s; }

// "%-14s": padded with blanks to 14 characters.
std::string PadChars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  // Counts the UTF-8 bytes that do not continue a character (those not of the form 10xxxxxx). A
  // two-character Chinese name takes 6 bytes but counts as 2, so padding to 14 adds 12 blanks. A
  // double-width character still counts as one.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return chars >= n ? s : s + std::string(n - chars, ' ');
}

std::string NowUTCText() { return base::FormatRFC3339(base::Time::NowUTC()); }

// The class of a state in the counts.
const char* CountKey(const std::string& state) {
  if (state == provision::kEnvReady) return "ready";
  if (state == provision::kEnvAvailableManagedRuntime || state == provision::kEnvAvailableContainer ||
      state == provision::kEnvAvailableRemote) {
    return "available";
  }
  if (state == provision::kEnvBootstrappableUserspace) return "fixable";
  if (state == provision::kEnvRequiresSystemChange) return "system_change";
  if (state == provision::kBlockedEnvironment) return "blocked";
  // A state this table does not list is counted here instead of being dropped, so the six counts
  // add up to the number of statuses.
  return "unknown";
}

std::map<std::string, int> CountStates(const std::vector<EnvStatus>& statuses) {
  // All six keys start at zero, so the JSON counts show a class with no tools as 0 and not as a
  // missing member. The keys equal the words CountKey returns; a new word there needs an entry
  // here.
  std::map<std::string, int> c = {{"available", 0}, {"blocked", 0}, {"fixable", 0},
                                  {"ready", 0},     {"system_change", 0}, {"unknown", 0}};
  for (const auto& s : statuses) ++c[CountKey(s.State)];
  return c;
}

std::string NeedConfigText(const std::string& p) {
  return "这条命令要先知道这个工作区雇了谁。先 `" + p + " pair` / `" + p + " use`；或者用 `" + p +
         " env bootstrap --all` 明着补整张注册表";
}

// Succeeds only when the configuration loads and its address, workspace and token are all
// non-empty. A load error keeps its kind, so callers can still tell failures apart, and both
// failures end with the advice on pairing or using --all.
base::Result<front::Config> EnvConfig(const EnvServices& s, front::Io& io) {
  const std::string p = front::ProgName();
  auto cfg = s.loadConfig(io);
  if (!cfg.ok()) return base::Error::New("读不到本机配置（" + cfg.error().message() + "）—— " + NeedConfigText(p), cfg.error().kind());
  if (cfg->api.empty() || cfg->ws.empty() || cfg->token.empty()) {
    return base::Error::New("本机还没有可用的工作区凭据 —— " + NeedConfigText(p));
  }
  return cfg;
}

// What the plan says about one tool. The default, not required and without a reason, is what an
// entry holds before the plan's lists fill it.
struct Requirement {
  bool required = false;
  std::string why;
};
std::map<std::string, Requirement> RequiredIndex(const workforce::ProvisionPlan& plan) {
  std::map<std::string, Requirement> idx;
  // Walks all four lists, Excluded too, so a tool the plan leaves out still gets its reason. A
  // tool found in two lists keeps the values of the later one.
  for (const auto* list : {&plan.AutoFix, &plan.NeedsUser, &plan.Blocked, &plan.Excluded}) {
    for (const auto& it : *list) idx[it.Tool] = {it.Required, it.Why};
  }
  return idx;
}

std::vector<std::string> SystemChangeHints(const std::vector<EnvStatus>& statuses) {
  std::vector<std::string> lines;
  for (const auto& st : statuses) {
    if (st.State != provision::kEnvRequiresSystemChange) continue;
    const std::string cmd = SystemInstallCommand(st.Name);
    // A tool with no known command still gets a line, saying that the installer must be found by
    // hand, so no tool in this state disappears from the hints.
    lines.push_back("  · " + PadChars(st.Name, 14) + " " +
                    (cmd.empty() ? std::string("（这台机器上没有自动装它的路，得自己找安装包）") : cmd));
  }
  return lines;
}

void PrintSystemChangeHints(const std::vector<EnvStatus>& statuses, std::ostream& out) {
  auto lines = SystemChangeHints(statuses);
  // Without this the heading would be printed with nothing under it.
  if (lines.empty()) return;
  out << "这台机器上，那几条各自要执行的就是这一句（批 sysops 后由 CLI 自动跑；或你自己跑）：\n";
  for (const auto& l : lines) out << l << "\n";
}

// The probe document's entries: the statuses, the system command of those
// that need one, and, when the workspace's plan can be made within 4 s,
// whether the plan requires each tool.
base::Json AnnotateRequired(const std::vector<EnvStatus>& statuses, const EnvServices& s, front::Io& io) {
  base::Json entries = base::Json::array();
  for (const auto& st : statuses) {
    base::Json e = provision::EnvStatusToJson(st);
    if (st.State == provision::kEnvRequiresSystemChange) {
      // The member is left out when there is no command, so a program can test for its presence.
      if (std::string cmd = SystemInstallCommand(st.Name); !cmd.empty()) e["install_command"] = cmd;
    }
    entries.push_back(std::move(e));
  }
  // Whatever the configuration and the gateway say goes to standard error:
  // standard output holds the one document.
  front::Io quiet{io.err, io.err};
  auto cfg = EnvConfig(s, quiet);
  // A missing configuration is no error for a probe: the entries go out without "required".
  // Readers can thus tell "not known" (member absent) from "not needed" (false). A plan that fails
  // below is treated the same way.
  if (!cfg.ok()) return entries;
  platform::CancelToken ctx;
  // The thread waits up to four seconds on its copy of the token and then cancels, which is how a
  // slow gateway is cut off. It depends on copies of a token sharing one cancelled state.
  std::thread limit([ctx] { (void)ctx.WaitFor(std::chrono::seconds(4)); ctx.Cancel("deadline"); });
  auto plan = BuildLocalProvisionPlan(ctx, *cfg, s, io.err);
  // Wakes the waiting thread at once. Without it a plan made in 50 ms would still cost the full
  // four seconds in join, and the join cannot be dropped, because destroying a joinable
  // std::thread ends the program.
  ctx.Cancel();
  limit.join();
  if (!plan.ok()) return entries;
  auto idx = RequiredIndex(*plan);
  for (auto& e : entries) {
    // Matched by exact tool name, so the names in the probe and in the plan have to be spelled
    // alike.
    auto it = idx.find(e.value("name", ""));
    if (it != idx.end()) {
      e["required"] = it->second.required;
      if (!it->second.why.empty()) e["required_why"] = it->second.why;
    } else {
      e["required"] = false;
      e["required_why"] =
          "不在这一轮补齐计划的任何一份清单里——理论上计划会覆盖注册表里的每一条，出现这一格说明两边的工具名对不上";
    }
  }
  return entries;
}

// Probes once and uses that one result for the document or for the table and its summary, so the
// counts and the rows agree. A missing or blocked tool is a finding and not a failure: both forms
// return success.
base::Error EnvProbe(const std::vector<std::string>& words, front::Io& io, const EnvServices& s) {
  std::vector<EnvStatus> statuses = s.probeAll();
  auto counts = CountStates(statuses);
  if (EnvHasFlag(words, "--json")) {
    base::Json doc = base::Json::object();
    doc["tools"] = AnnotateRequired(statuses, s, io);
    base::Json c = base::Json::object();
    for (const auto& [k, v] : counts) c[k] = v;
    doc["counts"] = c;
    io.out << base::WriteJsonIndentLine(doc);
    return {};
  }
  // The table is flushed before the summary is written, which keeps the two in order on the same
  // stream.
  front::CjkTabWriter tw(io.out, 2);
  tw << "TOOLCHAIN\tSTATE\tVERSION\tPATH\tWHY\n";
  for (const auto& st : statuses) {
    tw << st.Name << "\t" << st.State << "\t" << DashIfEmpty(st.Version) << "\t" << DashIfEmpty(st.BinaryPath) << "\t"
       << DashIfEmpty(st.Why) << "\n";
  }
  (void)tw.Flush();
  const std::string p = front::ProgName();
  io.out << "\n汇总：" << counts["ready"] << " 就绪 · " << counts["available"] << " 已有（自管/容器/远端）· "
         << counts["fixable"] << " 可自动装 · " << counts["system_change"] << " 需确认 · " << counts["blocked"]
         << " 不可用";
  // Printed only when a state was not recognised, so the usual summary stays at five classes.
  if (counts["unknown"] > 0) io.out << " · " << counts["unknown"] << " 档位认不出来（词表可能加过新档，这里没跟上）";
  io.out << "\n";
  if (counts["fixable"] > 0) io.out << "运行 `" << p << " env bootstrap` 自动补齐可装的那几项。\n";
  if (counts["system_change"] > 0) {
    io.out << "标 ENV_REQUIRES_SYSTEM_CHANGE 的要提权：批 sysops 后由 CLI 自动装（`" << p
           << " env bootstrap <tool>` 也行），或你自己跑下面那一句。\n";
    PrintSystemChangeHints(statuses, io.out);
  }
  return {};
}

// Takes the items by value because it sorts them by tool name; the caller's plan keeps its order.
// An empty section still prints its title with a count of 0 and a line saying there is nothing, so
// the reader sees that the class was considered.
void PrintPlanSection(const std::string& title, std::vector<workforce::ProvisionItem> items, std::ostream& out) {
  out << "── " << title << "（" << items.size() << "）──\n";
  if (items.empty()) {
    out << "  （没有）\n";
    return;
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Tool < b.Tool; });
  for (const auto& it : items) {
    out << "  · " << PadChars(it.Tool, 14) << " [" << it.Category << "] " << it.Why << "\n";
    std::string who;
    for (const auto& n : it.NeededBy) who += (who.empty() ? "" : "、") + n;
    out << "    是谁需要：" << who << "\n";
  }
}

base::Error EnvPlan(const front::Config& cfg, const std::vector<std::string>& words, front::Io& io,
                    const EnvServices& s) {
  const bool json = EnvHasFlag(words, "--json");
  // This token gets no deadline, unlike the one in AnnotateRequired: here the plan is the whole
  // purpose, and a failure to make it is returned to the caller.
  platform::CancelToken ctx;
  auto plan = BuildLocalProvisionPlan(ctx, cfg, s, json ? io.err : io.out);
  if (!plan.ok()) return plan.error();
  if (json) {
    io.out << base::WriteJsonIndentLine(workforce::ToJson(*plan));
    return {};
  }
  io.out << plan->Why << "\n\n";
  PrintPlanSection("会装（用户级，不需要管理员）", plan->AutoFix, io.out);
  PrintPlanSection("要你批 sysops（系统级改动，批准后由 CLI 提权自动装）", plan->NeedsUser, io.out);
  PrintPlanSection("补不了", plan->Blocked, io.out);
  io.out << "\n刻意不装 " << plan->Excluded.size() << " 条（每条都有理由，`--json` 里逐条可看）：\n";
  // Shows the first eight in the plan's own order, unsorted. With 11 excluded tools it prints 8
  // and then says 3 more. The test for more than eight also keeps the unsigned subtraction below
  // from wrapping.
  for (std::size_t i = 0; i < plan->Excluded.size() && i < 8; ++i) {
    const auto& it = plan->Excluded[i];
    io.out << "  · " << PadChars(it.Tool, 14) << " " << workforce::Ellipsis(it.Why, 76) << "\n";
  }
  if (plan->Excluded.size() > 8) io.out << "  …还有 " << plan->Excluded.size() - 8 << " 条\n";
  return {};
}

base::Error EnvReport(front::Config cfg, const std::vector<std::string>& words, front::Io& io, const EnvServices& s) {
  const bool json = EnvHasFlag(words, "--json");
  std::vector<EnvStatus> statuses = s.probeAll();
  // Built once and used for both the POST and the JSON output, so the printed reported_at is the
  // one the gateway received.
  base::Json report = EnvEvidenceReport(cfg.device, s.platform, statuses);
  gateway::ClientOptions opts;
  opts.out = json ? &io.err : &io.out;
  gateway::Client client(cfg, opts);
  platform::CancelToken ctx;
  // Returns before anything goes to io.out here, so a failed report prints no document and no line
  // claiming success.
  if (auto e = gateway::ReportEnv(client, ctx, report)) return base::Error::New("上报环境证据失败：" + e.message(), e.kind());
  if (json) {
    io.out << base::WriteJsonIndentLine(report);
    return {};
  }
  int usable = 0, fixable = 0, other = 0;
  for (const auto& st : statuses) {
    // Each status falls in exactly one class, with usable tested first, so the three numbers add
    // up to the count of reported items.
    if (provision::Usable(st.State)) ++usable;
    else if (provision::AutoFixable(st.State)) ++fixable;
    else ++other;
  }
  io.out << "已上报 " << statuses.size() << " 条环境证据（设备 " << cfg.device << " · " << s.platform << " · "
         << report.value("reported_at", "") << "）\n"
         << "  " << usable << " 条现在就能用 · " << fixable << " 条可用户级自动补齐 · " << other << " 条其它\n"
         << "  管理台的「AI 员工」页现在读得到这份了。\n";
  return {};
}

std::string JoinWith(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  // The separator goes in once there is text before it, so {"a", "b"} with " / " gives "a / b" and
  // an empty list gives an empty string.
  for (const auto& x : v) out += (out.empty() ? "" : sep) + x;
  return out;
}

std::string BootstrapMark(const provision::BootstrapResult& r) {
  // The order decides the mark: a skipped system-level tool shows the warning even if it also
  // carries an error.
  if (r.SkippedSystem) return "⚠ 无自动路径（系统级）";
  if (r.Err) return "✗ 失败";
  if (r.Success) return "✓ 已安装";
  return "—";
}

// Chooses the tools in one of three ways, installs them, then shows a fresh probe. Names on the
// command line win over --all, and --all wins over the plan. `cfg` may be null for the first two;
// the plan branch dereferences it, so a caller without a configuration has to pass a name or
// --all.
base::Error EnvBootstrap(const front::Config* cfg, const std::vector<std::string>& words, front::Io& io,
                         const EnvServices& s) {
  const std::string p = front::ProgName();
  bool all = false;
  std::vector<std::string> names;
  for (const auto& w : words) {
    if (w == "--all") all = true;
    else if (w.rfind("-", 0) != 0) names.push_back(w);
  }
  std::vector<provision::EnvironmentRequirement> reqs;
  auto require = [&reqs](const std::string& n) {
    provision::EnvironmentRequirement r;
    r.Name = n;
    r.Required = true;
    reqs.push_back(r);
  };
  if (!names.empty()) {
    // Checks every name before requesting any, so `bootstrap git nosuch` stops at the second name
    // with git not installed. The message lists the names that would have been accepted.
    for (const auto& n : names) {
      if (provision::EnvEntryFor(n)) continue;
      std::vector<std::string> reg;
      for (const auto& [name, e] : provision::EnvRegistry()) reg.push_back(name);
      return base::Error::New("注册表里没有 " + base::Quote(n) + "（工具链：" + JoinWith(reg, " / ") +
                              "；Runtime：" + JoinWith(provision::AutoInstallableRuntimes(), " / ") + "）");
    }
    for (const auto& n : names) require(n);
  } else if (all) {
    io.out << "⚠️ --all：补整张注册表，与「谁需要它」无关。\n"
           << "   这不是默认路径 —— 默认只补已注册员工真正要的那几条（`" << p << " env plan` 可看）。\n";
    for (const auto& [name, e] : provision::EnvRegistry()) {
      io.out << "   · " << name << "\n";
      require(name);
    }
  } else {
    platform::CancelToken ctx;
    auto plan = BuildLocalProvisionPlan(ctx, *cfg, s, io.out);
    // The kind of the plan's error is kept and the way round the employee list is added to its
    // text. Nothing is installed when the employees cannot be read.
    if (!plan.ok()) {
      return base::Error::New(plan.error().message() + "\n（要绕过员工清单补整张注册表：`" + p + " env bootstrap --all`）",
                              plan.error().kind());
    }
    // Returns success without calling the installer. Tools that need a system change are still
    // listed here, because otherwise the message that nothing is left to do would hide them.
    if (plan->AutoFix.empty()) {
      io.out << "没有需要自动补齐的东西。\n（已注册员工要的那几条都齐了；刻意不装的 " << plan->Excluded.size()
             << " 条见 `" << p << " env plan`）\n";
      if (!plan->NeedsUser.empty()) {
        io.out << "⚠️ 有 " << plan->NeedsUser.size() << " 条要你自己确认（系统级改动）：\n";
        for (const auto& it : plan->NeedsUser) io.out << "   · " << it.Tool << " —— " << it.Why << "\n";
      }
      return {};
    }
    io.out << "这一轮会补（只补已注册员工真正要的、且能用户级安装的）：\n";
    for (const auto& it : plan->AutoFix) {
      io.out << "   · " << PadChars(it.Tool, 14) << " [" << it.Category << "] 需要它的是 [" << JoinWith(it.NeededBy, " ")
             << "]\n";
      require(it.Tool);
    }
  }
  // Flushed so that the line is visible before the probing and installing, which can take long.
  io.out << "探测当前环境…\n" << std::flush;
  auto results = s.bootstrapAll(reqs, provision::HumanConsentGate());
  // An empty result list is read as nothing having needed an install, so the table and the second
  // probe are skipped.
  if (results.empty()) {
    io.out << "所有工具链已就绪，无需安装。\n";
    return {};
  }
  front::CjkTabWriter tw(io.out, 2);
  tw << "TOOLCHAIN\tRESULT\tWHY\n";
  std::vector<std::string> failed;
  for (const auto& r : results) {
    std::string why = r.Why;
    // The reason falls back from Why to the error's message and then to a dash, so the cell is not
    // left empty.
    if (why.empty() && r.Err) why = r.Err.message();
    if (why.empty()) why = "—";
    // Adds the command to a one-line reason that does not already contain it. A reason with
    // several lines is left as it is, and so is one that already quotes the command, which would
    // otherwise appear twice.
    if (r.SkippedSystem && why.find('\n') == std::string::npos) {
      const std::string cmd = SystemInstallCommand(r.Name);
      if (!cmd.empty() && why.find(cmd) == std::string::npos) why += "。跑这一句即可：" + cmd;
    }
    if (r.Err) failed.push_back(r.Name);
    tw << r.Name << "\t" << BootstrapMark(r) << "\t" << why << "\n";
  }
  (void)tw.Flush();
  io.out << "\n安装后重新探测：\n";
  // Runs before failures are returned, so the user sees the machine's present state even if an
  // install failed. The empty word list asks for the table form.
  if (auto e = EnvProbe({}, io, s)) return e;
  // Every install that failed makes the command fail, naming them.
  if (!failed.empty()) {
    return base::Error::New("有 " + std::to_string(failed.size()) + " 条没装上：" + JoinWith(failed, " / "), "install_failed");
  }
  return {};
}

}  // namespace

// Returns the first system-level action whose command is not blank after trimming; later ones are
// not mentioned. A tool whose actions cannot be planned gives the same empty string as one without
// such an action, and callers treat both as having no command to show.
std::string SystemInstallCommand(const std::string& tool) {
  auto actions = provision::PlannedActions(tool);
  if (!actions.ok()) return {};
  for (const auto& a : *actions) {
    std::string c(vocab::text::TrimSpace(a.Command));
    if (a.Level == provision::kLevelSystem && !c.empty()) return c;
  }
  return {};
}

base::Json EnvEvidenceReport(const std::string& device, const std::string& platform,
                             const std::vector<EnvStatus>& items) {
  base::Json r = base::Json::object();
  r["device_id"] = device;
  if (!platform.empty()) r["platform"] = platform;
  r["reported_at"] = NowUTCText();
  // Starts as an array, so a report without statuses carries an empty list and not null.
  base::Json list = base::Json::array();
  for (const auto& st : items) list.push_back(provision::EnvStatusToJson(st));
  r["items"] = list;
  return r;
}

base::Result<workforce::ProvisionPlan> BuildLocalProvisionPlan(const platform::CancelToken& ctx, front::Config cfg,
                                                               const EnvServices& s, std::ostream& notices) {
  gateway::ClientOptions opts;
  opts.out = &notices;
  gateway::Client client(cfg, opts);
  auto url = client.Url("/employees");
  base::Json answer;
  // A bad URL goes down the same error path as a failed request, so both get the message about the
  // employee list below.
  base::Error err = url.ok() ? client.GetWithTransportRetry(ctx, "读取员工清单", *url, &answer) : url.error();
  // Accepts an object whose employees member is an array, null or absent. An answer such as
  // {"employees": {}} or a bare array is an error, since reading it as no employees would give a
  // plan for an empty workspace.
  if (!err && !(answer.is_object() && (answer.contains("employees") ? answer["employees"].is_array() || answer["employees"].is_null() : true))) {
    err = base::Error::New("员工清单的形状不对", "json");
  }
  if (err) {
    return base::Error::New("读不到这个工作区雇了谁（" + err.message() +
                                "）—— 读不到就不算「没雇人」，更不能据此把注册表里的每一条都装上",
                            err.kind());
  }
  std::vector<workforce::RegisteredEmployee> employees;
  // Null or absent employees leave the list empty, which is a valid workspace: a plan is still
  // built from it.
  if (answer.contains("employees") && answer["employees"].is_array()) {
    for (const auto& row : answer["employees"]) {
      if (!row.is_object()) continue;
      workforce::RegisteredEmployee e;
      // The nested template id comes first and template_id fills in only when that is empty: ids
      // "a" and "b" in those two places give "a".
      if (row.contains("template") && row["template"].is_object()) e.TemplateID = row["template"].value("id", "");
      if (e.TemplateID.empty()) e.TemplateID = row.value("template_id", "");
      e.DisplayName = row.value("name", "");
      e.WorkspaceUUID = cfg.ws;
      e.Enabled = true;
      employees.push_back(std::move(e));
    }
  }
  auto demands = workforce::RequiredEnvDemands(cfg.ws, employees).demands;
  std::map<std::string, EnvStatus> statuses;
  // Probes just the tools that are demanded, so making a plan does not cost a probe of the whole
  // registry.
  for (const auto& d : demands) statuses[d.Tool] = s.probe(d.Tool);
  return workforce::BuildProvisionPlan(cfg.ws, employees, true, statuses);
}

base::Error RunEnv(const std::vector<std::string>& words, front::Io& io, const EnvServices& s) {
  // No words at all means probe, and an empty first word is treated the same below. A single blank
  // is not empty and ends as an unknown subcommand.
  const std::string sub = words.empty() ? "probe" : words[0];
  const std::vector<std::string> rest = words.empty() ? words : std::vector<std::string>(words.begin() + 1, words.end());
  if (sub == "probe" || sub == "list" || sub.empty()) return EnvProbe(rest, io, s);
  if (sub == "plan" || sub == "report") {
    auto cfg = EnvConfig(s, io);
    if (!cfg.ok()) return cfg.error();
    return sub == "plan" ? EnvPlan(*cfg, rest, io, s) : EnvReport(*cfg, rest, io, s);
  }
  if (sub == "bootstrap" || sub == "install" || sub == "fix") {
    auto cfg = EnvConfig(s, io);
    // With a configuration, bootstrap can use the plan. Without one it goes on only if the words
    // hold --all or a tool name; with flags alone, such as `bootstrap --json`, the configuration
    // error is returned.
    if (cfg.ok()) return EnvBootstrap(&*cfg, rest, io, s);
    for (const auto& w : rest) {
      // This test has to match how EnvBootstrap sorts its words: it is what guarantees that a null
      // configuration does not reach the plan branch.
      if (w == "--all" || w.rfind("-", 0) != 0) return EnvBootstrap(nullptr, rest, io, s);
    }
    return cfg.error();
  }
  if (sub == "help" || sub == "-h" || sub == "--help") {
    io.out << EnvUsage();
    return {};
  }
  return base::Error::New("env: 未知子命令 " + base::Quote(sub) + "（可用：probe / bootstrap）");
}

EnvServices DefaultEnvServices(const front::TakenEnv& taken, const front::ConfigRules& rules,
                               const provision::InstallEnv& install) {
  EnvServices s;
  // The lambdas keep their own copies of the arguments, so the returned services do not depend on
  // the lifetime of the parameter references.
  s.loadConfig = [taken, rules](front::Io& io) { return front::LoadConfig("env", {}, io, rules, taken); };
  s.probeAll = [] { return provision::ProbeAll(); };
  s.probe = [](std::string_view t) { return provision::ProbeEnv(t); };
  s.bootstrapAll = [install](const std::vector<provision::EnvironmentRequirement>& reqs,
                             const provision::InstallGate& g) { return provision::BootstrapAll(reqs, g, install); };
  s.platform = std::string(platform::HostOsWord());
  return s;
}

}  // namespace envcmd
