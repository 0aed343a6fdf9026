/*
 * Shows who is serving the workspace, checks whether this machine can serve it, and prints the
 * fixed login and logout texts. The facts come from two gateway answers, the agent list and the
 * command list, whose runners carry the seconds since their last poll; the two are matched by
 * device id. The doctor runs its checks in a fixed order, each writing its own lines and adding to
 * one shared tally, and the verdict is read from that tally at the end. Findings there never
 * become an error, whereas the runtime and device tables do return a failed fetch of the list they
 * are built on.
 */
#include "workcmds/fleet_cmd.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json_record.h"
#include "base/quote.h"
#include "front/console.h"
#include "front/table_writer.h"
#include "front/usage.h"
#include "gateway/agent_state.h"
#include "platform/os.h"
#include "resident/status.h"
#include "runtimes/descriptors.h"
#include "runtimes/lookup.h"
#include "runtimes/registry.h"
#include "vocab/text_util.h"
#include "workforce/helpers.h"
#include "workspaces/relocate.h"

namespace workcmds {
namespace {

// One row of the agent list. Inventory stays at its default when the gateway sends none, which is
// why readers test whether its items are empty.
struct WfAgent {
  std::string AgentID;
  std::string Name;
  std::string Model;
  std::string State;
  std::string Device;
  std::string Runtime;
  gateway::RuntimeInventory Inventory;
};

// Decodes in two passes. The row callback returns nothing and so cannot report a broken inventory;
// it sets the raw JSON aside, and the second loop decodes it where an error can be returned. One
// inventory that does not decode fails the whole call.
base::Result<std::vector<WfAgent>> FetchAgents(const Cmd& c) {
  auto url = c.client.Url("/agents");
  if (!url.ok()) return url.error();
  base::Json answer;
  if (base::Error err = c.client.GetWithTransportRetry(c.ctx, "读取执行体清单", *url, &answer, gateway::kListAnswerCap)) {
    return err;
  }
  std::vector<WfAgent> agents;
  base::JsonIn in(answer, "agentsAnswer");
  std::vector<base::Json> inventories;
  in.List("agents", "wfAgent", &agents, [&inventories](base::JsonIn& r, WfAgent* a) {
    r.Str("agent_id", &a->AgentID);
    r.Str("name", &a->Name);
    r.Str("model", &a->Model);
    r.Str("state", &a->State);
    r.Str("device", &a->Device);
    r.Str("runtime", &a->Runtime);
    base::Json inv;
    r.Raw("runtime_inventory", &inv);
    // Pushed for every row, null or not, so that index i names the same agent in both vectors.
    // Skipping the nulls here would attach inventories to the wrong agents.
    inventories.push_back(std::move(inv));
  });
  if (base::Error err = in.error()) return err;
  for (std::size_t i = 0; i < agents.size() && i < inventories.size(); ++i) {
    if (inventories[i].is_null()) continue;
    if (base::Error err = gateway::FromJson(inventories[i], &agents[i].Inventory)) return err;
  }
  return agents;
}

// Returns an empty string when somebody is serving: one runner seen within 90 seconds is enough,
// the same limit after which RunnerLiveness calls a runner lost. With runners at 91 and 400
// seconds the text speaks of 2 lost ones.
std::string NoOneServingWarning(const std::vector<workforce::WfRunner>& runners) {
  for (const auto& r : runners) {
    if (r.SecondsAgo <= 90) return "";
  }
  if (runners.empty()) return "⚠ 没有任何执行体来找过活——手机上说的话不会有人接。跑 " + Prog() + " run";
  return "⚠ 上面这 " + std::to_string(runners.size()) + " 个**都已失联**，现在没有人接活——在项目目录里跑 " + Prog() +
         " run";
}

// --- doctor ----------------------------------------------------------------

class Doctor {
 public:
  explicit Doctor(std::ostream& out) : out_(out) {}
  // Only counts; the caller writes its own ✗ line. A check should call it once per finding, since
  // the verdict prints the number.
  void Fail() { ++failures_; }
  // For a question that could not be answered. It is tallied apart from failures so that the
  // verdict does not call an unknown state broken.
  void Unclear(const std::string& text) {
    ++unclear_;
    out_ << "  ? " << text << "\n";
  }
  // One gateway-backed check: ✓ on success, ✗ with the error (and the hint).
  bool Check(const std::string& name, const base::Error& err, const std::string& hint = "") {
    if (!err) {
      out_ << "  ✓ " << name << "\n";
      return true;
    }
    Fail();
    out_ << "  ✗ " << name << " —— " << err.message() << "\n";
    if (!hint.empty()) out_ << "      " << hint << "\n";
    return false;
  }
  // Failures come first and unknowns are appended: 2 failures and 1 unknown give the "2 项不对"
  // sentence followed by "另外有 1 项查不到". Only when there are no failures does it add that the
  // remaining items are fine. Meaningful only after the last check has run.
  std::string Verdict() const {
    const std::string unclear = "有 " + std::to_string(unclear_) + " 项查不到（上面带 ? 的那几行）——" +
                                "查不到不等于坏了，多半是权限或服务管理器够不着，先把它问出来再下结论。";
    const std::string failed = "有 " + std::to_string(failures_) + " 项不对，先按上面的提示处理。";
    if (failures_ > 0 && unclear_ > 0) return failed + "另外" + unclear;
    if (failures_ > 0) return failed;
    if (unclear_ > 0) return unclear + "其余几项都正常。";
    return "都正常。";
  }

 private:
  std::ostream& out_;
  int failures_ = 0;
  int unclear_ = 0;
};

// Result 0 means the directory is there and 2 that none is configured; any other result is
// reported as a moved workspace. That text steers the user to `relocate`, which keeps the id and
// history, and away from `pair`, which would start an empty workspace.
void CheckWorkDir(std::ostream& out, Doctor& d, const std::string& path) {
  switch (workspaces::CheckPath(path)) {
    case 0:
      out << "  ✓ 工作目录  " << path << "\n";
      return;
    case 2:
      d.Fail();
      out << "  ✗ 工作目录  配置里没有\n";
      return;
    default:
      d.Fail();
      out << "  ✗ 工作目录  **搬家了**（Workspace moved）——这个目录不在了：\n      " << path << "\n"
          << "      工作区 id 与历史都没丢。指给它看：" << Prog() << " workspace relocate <新路径>\n"
          << "      （别再跑 pair —— 那会新建一个空工作区）\n";
  }
}

// Where this system keeps a resident executor: the service on Windows, the
// per-user unit elsewhere.
std::string ResidentInstallHint() {
  return Prog() + (platform::HostOs() == platform::Os::kWindows ? " service install" : " daemon install");
}

// Sorts the two three-way answers into ✓, ✗ or unknown. Without a probe the default state has no
// values, so the result is unknown and not "not installed".
void CheckService(std::ostream& out, Doctor& d, const ServiceProbe& probe) {
  ServiceState s = probe ? probe() : ServiceState{};
  // Tests whether there is an answer at all; the next test reads the answer itself. The order
  // matters, because dereferencing an empty optional is undefined. The same pair follows for
  // `running`.
  if (!s.installed) return d.Unclear("常驻服务  Unknown（查不到服务状态）");
  if (!*s.installed) {
    d.Fail();
    out << "  ✗ 常驻服务  未安装 —— 关掉终端之后就没人接活了\n      装上：" << ResidentInstallHint() << "\n";
    return;
  }
  if (!s.running) return d.Unclear("常驻服务  已安装，运行状态 Unknown");
  if (*s.running) {
    out << "  ✓ 常驻服务  已安装且正在运行\n";
    return;
  }
  d.Fail();
  // The start command depends on how the service was installed, hence the mechanism; the install
  // hint above needs only the operating system.
  out << "  ✗ 常驻服务  已安装但**没在跑** —— 起它：" << resident::DaemonStartHint(s.mechanism, Prog()) << "\n";
}

void CheckQueue(const Cmd& c, Doctor& d) {
  auto list = workforce::FetchCommands(c.ctx, c.client);
  // Check has already printed and counted the error, and the list holds no value in that case, so
  // nothing below may run.
  if (!d.Check("读得到任务队列", list.ok() ? base::Error() : list.error())) return;
  std::size_t pending = 0;
  for (const auto& t : list->commands) pending += t.Status == "pending" ? 1 : 0;
  c.out << "      任务 " << list->commands.size() << " 条，其中 " << pending << " 条还没人接\n";
  // The word comes from the fixed limits and the age stands beside it: a runner last seen 30
  // seconds ago reads "重连中".
  for (const auto& r : list->runners) {
    c.out << "      执行体 " << workforce::MachineLabel(r.DeviceID) << " · " << RunnerLiveness(r.SecondsAgo) << "（"
          << workforce::HumanAgoSeconds(r.SecondsAgo) << "）\n";
  }
  if (auto warn = NoOneServingWarning(list->runners); !warn.empty()) c.out << "      " << warn << "\n";
}

// Only failing to fetch the permissions counts against the verdict. Having every tier off is a
// valid setting, so it gets a hint on how to grant one and no failure.
void CheckPermissions(const Cmd& c, Doctor& d) {
  base::Json answer;
  base::Error err;
  if (auto url = c.client.Url("/permissions"); !url.ok()) {
    err = url.error();
  } else {
    err = c.client.GetWithTransportRetry(c.ctx, "读取本设备权限", *url, &answer);
  }
  d.Check("读得到本机权限", err);
  // The shape is tested step by step before the loop, since the answer comes from outside. If
  // "effective" is missing or no object, the check keeps its ✓ and no tier line is printed.
  if (err || !answer.is_object() || !answer.contains("effective") || !answer["effective"].is_object()) return;
  std::vector<std::string> on;
  for (const auto& [tier, v] : answer["effective"].items()) {
    // Only a real JSON true switches a tier on; a string or a number does not.
    if (v.is_boolean() && v.get<bool>()) on.push_back(tier);
  }
  // Makes the line the same whatever order the gateway used: write, read prints as "read write".
  std::sort(on.begin(), on.end());
  if (on.empty()) {
    c.out << "      各档都关着——它只能读，不能改。授权：" << Prog() << " grant write\n";
  } else {
    c.out << "      已生效：" << vocab::text::Join(on, " ") << "\n";
  }
}

// One missing Runtime is normal and only shown with a dash. The check fails once, and only if none
// at all is found, because tasks would then be claimed and each would fail.
void CheckLocalRuntimes(std::ostream& out, Doctor& d) {
  out << "  本机 Runtime\n";
  int found = 0;
  for (const auto& row : *runtimes::RuntimeRegistry()) {
    std::string bin = runtimes::ProbeBinOf(row);
    // A row with no program to look for is left out altogether, counted neither as found nor as
    // missing.
    if (bin.empty()) continue;
    auto path = runtimes::DetectRuntime(bin);
    if (!path.ok()) {
      out << "      — " << PadRunes(row.Kind, 10) << " 没找到\n";
      continue;
    }
    out << "      ✓ " << PadRunes(row.Kind, 10) << " " << *path << "\n";
    ++found;
  }
  if (found == 0) {
    d.Fail();
    out << "      ⚠ 一个都没找到——任务会被认领，然后每条都失败\n";
  }
}

}  // namespace

// Both limits are inclusive: 25 is still polling, 26 to 90 is reconnecting, 91 is lost. The 90
// must stay in step with NoOneServingWarning, or the doctor's rows and its warning would disagree.
std::string RunnerLiveness(int64_t s) {
  if (s <= 25) return "在轮询";
  if (s <= 90) return "重连中";
  return "已失联";
}

// Accepts `list` and `--json` in any order and refuses anything else before a request is made.
base::Error RunRuntimeCmd(const Cmd& c, const front::Words& words) {
  for (const auto& w : words) {
    if (w != "list" && w != "--json") return base::Error::New("未知的 runtime 子命令 " + base::Quote(w) + "（只有 list）");
  }
  auto agents = FetchAgents(c);
  if (!agents.ok()) return agents.error();
  if (HasWord(words, "--json")) {
    // Takes the first agent on this device whose inventory has items. If there is none, the empty
    // inventory is written, so a script still gets a valid document.
    gateway::RuntimeInventory inv;
    for (const auto& a : *agents) {
      if (a.Device == c.client.config().device && !a.Inventory.items.empty()) {
        inv = a.Inventory;
        break;
      }
    }
    base::WriteJsonIndentLineTo(c.out, gateway::ToJson(inv));
    return {};
  }
  std::vector<workforce::WfRunner> runners;
  // A failed runner fetch is not an error here: the agents are still worth showing, and their
  // heartbeat column then holds a dash.
  if (auto list = workforce::FetchCommands(c.ctx, c.client); list.ok()) runners = list->runners;
  std::map<std::string, int64_t> seen;
  // If a device appears twice, the later entry replaces the earlier one.
  for (const auto& r : runners) seen[r.DeviceID] = r.SecondsAgo;
  if (agents->empty() && runners.empty()) {
    c.out << "这个工作区里还没有执行体登记过。在项目目录里跑：" << Prog() << " run\n";
    return {};
  }
  front::CjkTabWriter tw(c.out, 2);
  tw << "RUNTIME\tMACHINE\tSTATE\tHEARTBEAT\n";
  // Remembers the devices that already have a row, so the second loop adds only machines that poll
  // without being registered as an agent. Those follow in device id order, the order of the `seen`
  // map.
  std::set<std::string> agent_devices;
  for (const auto& a : *agents) {
    agent_devices.insert(a.Device);
    auto it = seen.find(a.Device);
    tw << workforce::Dash(a.Runtime) << "\t" << workforce::Dash(workforce::MachineLabel(a.Device)) << "\t"
       << (a.State.empty() ? std::string("未登记") : a.State) << "\t"
       << (it == seen.end() ? std::string("—") : workforce::HumanAgoSeconds(it->second)) << "\n";
  }
  for (const auto& [device, ago] : seen) {
    if (agent_devices.count(device)) continue;
    tw << "未登记\t" << workforce::MachineLabel(device) << "\t在轮询\t" << workforce::HumanAgoSeconds(ago) << "\n";
  }
  return tw.Flush();
}

// `list`, `status` and no word at all give the same table; words after the first are not looked
// at.
base::Error RunDevice(const Cmd& c, const front::Words& words) {
  std::string word = words.empty() ? "list" : words[0];
  if (word != "list" && word != "status") {
    return base::Error::New("未知的 device 子命令 " + base::Quote(word) + "（list / status）");
  }
  auto list = workforce::FetchCommands(c.ctx, c.client);
  if (!list.ok()) return list.error();
  c.out << "本机设备 id  " << c.client.config().device << "\n";
  if (list->runners.empty()) {
    c.out << "这个工作区里没有执行体来找过活。在项目目录里跑：" << Prog() << " run\n";
    return {};
  }
  front::CjkTabWriter tw(c.out, 2);
  tw << "\nMACHINE\tHEARTBEAT\tSTATE\tDEVICE ID\n";
  for (const auto& r : list->runners) {
    tw << workforce::MachineLabel(r.DeviceID) << "\t" << workforce::HumanAgoSeconds(r.SecondsAgo) << "\t"
       << (r.SecondsAgo < 26 ? "在线" : "心跳过期") << "\t" << r.DeviceID << "\n";
  }
  return tw.Flush();
}

// No check stops the next one. With the gateway unreachable, the connection, queue, permission and
// team checks each add a failure, so the verdict counts at least 4, while the directory, service
// and Runtime checks still give their own answers.
base::Error RunDoctor(const Cmd& c, const ServiceProbe& service) {
  const front::Config& cfg = c.client.config();
  std::ostream& out = c.out;
  out << "工作区   " << cfg.ws << "\n网关     " << c.client.Api() << "\n设备 id  " << cfg.device << "\n工作目录 "
      << cfg.path << "\nRuntime  " << workforce::Dash(cfg.runtime) << "\n\n";
  front::PrintManagementLine(out);
  out << "\n";
  Doctor d(out);
  CheckWorkDir(out, d, cfg.path);
  CheckService(out, d, service);
  {
    base::Json answer;
    base::Error err;
    // The empty path asks for the workspace itself, which needs both a reachable gateway and an
    // accepted token; that is why the hint explains a 401.
    if (auto url = c.client.Url(""); !url.ok()) {
      err = url.error();
    } else {
      err = c.client.GetWithTransportRetry(c.ctx, "读取工作区信息", *url, &answer);
    }
    d.Check("网关连得上、令牌有效", err,
            "401 就是这台设备没有这个工作区的令牌：重新 " + Prog() + " pair 或 " + Prog() + " use <前缀>");
  }
  CheckQueue(c, d);
  CheckPermissions(c, d);
  auto emps = workforce::FetchEmployees(c.ctx, c.client);
  d.Check("读得到 AI 团队", emps.ok() ? base::Error() : emps.error());
  CheckLocalRuntimes(out, d);
  // Has to stay behind the last check, as findings made later would be missing from the count.
  out << "\n" << d.Verdict() << "\n";
  return {};
}

void RunLogin(std::ostream& out) {
  const std::string p = Prog();
  out << "这个产品没有账号登录。\n\n凭据是**每个工作区一把令牌**，不是账号密码：\n"
      << "  在项目目录里跑  " << p << " pair     —— 建工作区、拿令牌、出二维码\n"
      << "  已经有分享链接  " << p << " init <链接>\n"
      << "  这台机器上有哪些工作区  " << p << " workspace list\n\n"
      << "Runtime（claude / codex / …）用的是**你自己的**登录态，\n"
      << "MarrowBay 不持有、也不需要任何模型 API key。\n";
}

// Changes nothing on disk or at the gateway; it only tells the user what to do. An empty
// config_path is shown as a configuration directory that could not be found.
void RunLogout(std::ostream& out, const std::string& config_path) {
  const std::string p = Prog();
  out << "这个产品没有账号，所以也没有登出。\n\n"
      << "要让这台机器不再接活：停掉执行体（Ctrl-C，或 " << p << " daemon uninstall）。\n"
      << "要换一个工作区：" << p << " workspace use <前缀>。\n"
      << "令牌存在本机配置里（" << (config_path.empty() ? std::string("找不到配置目录") : config_path)
      << "）。删掉这个文件只是让这台机器不再用它；\n"
      << "令牌本身在网关上一直有效，直到在那边把它撤销。\n";
}

}  // namespace workcmds
