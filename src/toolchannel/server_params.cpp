/*
 * Carries the tool server's settings between the process that launches it and the server itself.
 * ToolServerEntry and ToolServerEntryFor build the command line, ParseToolServerArgs reads it
 * back, and FillFromEnv then supplies fields left blank. Tiers travel as text through
 * EncodeGrantedPerms and ParseGrantedPerms, and AuthorizeGranted finally cuts that request down to
 * what the gate's context confirms. Parsing has to come before filling, because a flag takes
 * precedence over its variable.
 */
#include "toolchannel/server_params.h"

#include <algorithm>
#include <cstdlib>

#include "base/flags.h"
#include "base/json.h"
#include "enforce/exec_gate.h"
#include "platform/paths.h"
#include "vocab/scope.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

bool Blank(std::string_view s) { return vocab::text::TrimSpace(s).empty(); }

}  // namespace

// A field that already holds something is left as given, spaces included, while a value from the
// environment is stored trimmed. in_place_writes has no variable and can be switched on by flag
// alone.
void ToolServerParams::FillFromEnv(const std::function<std::string(const std::string&)>& getenv) {
  auto fill = [&](std::string& field, const char* name) {
    if (!Blank(field)) return;
    field = std::string(vocab::text::TrimSpace(getenv(name)));
  };
  fill(root, kEnvWorkspace);
  fill(task_id, kEnvTask);
  fill(perms, kEnvPerms);
  fill(journal, kEnvJournal);
  fill(gate, kEnvGate);
  fill(config_dir, kEnvConfigDir);
}

// Blank fields are left out instead of being set to "". The gate, the configuration root and
// in_place_writes are not exported here.
std::map<std::string, std::string> ToolServerParams::Env() const {
  std::map<std::string, std::string> out;
  if (!Blank(root)) out[kEnvWorkspace] = root;
  if (!Blank(task_id)) out[kEnvTask] = task_id;
  if (!Blank(perms)) out[kEnvPerms] = perms;
  if (!Blank(journal)) out[kEnvJournal] = journal;
  return out;
}

base::Result<ToolServerParams> ParseToolServerArgs(const std::vector<std::string>& args,
                                                   const std::function<void(std::string_view)>& usage_out) {
  ToolServerParams p;
  base::FlagSet fs("tool-server");
  // An empty usage_out is replaced by a function that does nothing, so the flag set has somewhere
  // to write in either case.
  fs.SetOutput(usage_out ? usage_out : [](std::string_view) {});
  fs.String("workspace", &p.root, "", "工作区根目录");
  fs.String("task", &p.task_id, "", "当前 Task ID");
  fs.String("perms", &p.perms, "", "已授权档位，逗号分隔（也认旧的 JSON 对象）");
  fs.String("journal", &p.journal, "", "写操作过程流水（JSONL），由执行体建、跑完读回");
  fs.String("gate", &p.gate, "", "CLI 闸的授权上下文（gate.json）；缺省读 MARROWBAY_EXEC_GATE");
  fs.String("config-dir", &p.config_dir, "",
            "执行体的配置根（MARROWBAY_CONFIG_DIR）；Runtime 清环境时靠它算闸的根目录");
  fs.Bool("in-place-writes", &p.in_place_writes, false,
          "在不许删文件的边界里跑：写文件改原文件本身（原内容先暂存到自己的临时目录），不在工作区留临时文件");
  if (auto err = fs.Parse(args)) return err;
  // Stray words are an error, so a mistyped flag value is not silently ignored. For example,
  // "--task a b" leaves "b" over and is refused.
  if (!fs.Args().empty()) {
    std::string msg = "tool-server 不认识多出来的参数：" + fs.Args()[0];
    if (usage_out) usage_out(msg + "\n" + fs.Usage());
    return base::Error::New(msg, "usage");
  }
  return p;
}

// Tiers set to false are dropped: {a: true, b: false, c: true} becomes "a,c". An empty set, or one
// with nothing true, gives "". Names are not escaped, so one holding a comma would be read back as
// two.
std::string EncodeGrantedPerms(const TierSet& set) {
  std::string out;
  for (const auto& [k, v] : set) {  // std::map keeps byte order
    if (!v) continue;
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

// Accepts the comma list and the older JSON object. Text that cannot be read as an object yields
// an empty set, which requests nothing, instead of an error.
TierSet ParseGrantedPerms(std::string_view text) {
  TierSet out;
  std::string_view t = vocab::text::TrimSpace(text);
  if (t.empty()) return out;
  if (t.front() == '{') {
    auto j = base::ParseJson(t);
    if (!j.ok() || !j->is_object()) return out;
    for (const auto& [k, v] : j->items()) {
      // Members that are not booleans are skipped, so "true" as a string or 1 grants nothing. A
      // false is kept as false, which AuthorizeGranted passes over.
      if (v.is_boolean()) out[k] = v.get<bool>();
    }
    return out;
  }
  std::size_t start = 0;
  // The bound includes t.size() because a trailing comma puts start exactly at the end, where
  // substr still gives an empty piece. "a, ,b," yields a and b.
  while (start <= t.size()) {
    std::size_t comma = t.find(',', start);
    std::string_view piece = vocab::text::TrimSpace(t.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                              : comma - start));
    if (!piece.empty()) out[std::string(piece)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Both sides are canonicalised before comparing, and a blank or unresolvable path on either side
// counts as outside.
bool GateUnderBase(std::string_view path, std::string_view base) {
  std::string_view p = vocab::text::TrimSpace(path), b = vocab::text::TrimSpace(base);
  if (p.empty() || b.empty()) return false;
  std::string cp = vocab::CanonicalPath(p), cb = vocab::CanonicalPath(b);
  if (cp.empty() || cb.empty()) return false;
  // Whole elements, and on Windows without case or separator differences.
  return cp == cb || vocab::PathUnder(cb, cp);
}

// The result is the intersection of both sets: a request for {a, b} against a gate holding {a:
// true, b: false, c: true} grants a alone. A reason is set only when the gate itself is refused;
// if the sets merely share nothing, both granted and reason are empty and Start prints no warning.
Authorized AuthorizeGranted(const TierSet& requested, const enforce::GateContext* ctx, std::string_view gate_path,
                            std::string_view gate_root) {
  Authorized a;
  if (ctx == nullptr || Blank(gate_path)) {
    a.reason =
        "这一趟没有装起 CLI 权限闸（gate.json 不在），授权事实无从核对 —— 按「证不出就是没关住」不批任何档位，不能动副作用";
    return a;
  }
  // A context that was read is not enough: its file must also lie under the gate root, or none of
  // its tiers count.
  if (!GateUnderBase(gate_path, gate_root)) {
    a.reason = "--gate 指的不是执行体装的那道闸（不在闸的根目录底下），这份授权快照不算数 —— 不批任何档位，不能动副作用";
    return a;
  }
  for (const auto& [tier, want] : requested) {
    if (!want) continue;
    auto it = ctx->granted.find(tier);
    if (it != ctx->granted.end() && it->second) a.granted[tier] = true;
  }
  return a;
}

// Each value is an argument of its own, so spaces in the workspace path need no quoting. Blank
// optional values leave out their flag as well. The gate path is not among the arguments; the
// server can pick it up from kEnvGate.
ToolServerCommand ToolServerEntryFor(std::string program, std::string_view workspace, std::string_view task_id,
                                     const TierSet& granted, std::string_view journal, std::string_view config_dir,
                                     bool in_place_writes) {
  ToolServerCommand c;
  c.command = std::move(program);
  c.args = {"tool-server", "--workspace", std::string(workspace), "--task", std::string(task_id),
            "--perms",     EncodeGrantedPerms(granted)};
  if (auto j = vocab::text::TrimSpace(journal); !j.empty()) {
    c.args.emplace_back("--journal");
    c.args.emplace_back(j);
  }
  if (auto d = vocab::text::TrimSpace(config_dir); !d.empty()) {
    c.args.emplace_back("--config-dir");
    c.args.emplace_back(d);
  }
  if (in_place_writes) c.args.emplace_back("--in-place-writes");
  return c;
}

ToolServerCommand ToolServerEntry(std::string_view workspace, std::string_view task_id, const TierSet& granted,
                                  std::string_view journal, bool in_place_writes) {
  // The program is the guard's own path if there is one, then this process's executable, and last
  // the bare name "vantrel", which leaves finding it to whoever starts the command.
  std::string program = enforce::ExecGuardSelfBin().path;
  if (program.empty()) {
    auto self = platform::ExecutablePath();
    program = self.ok() ? *self : std::string("vantrel");
  }
  const char* cfg = std::getenv(kEnvConfigDir);
  return ToolServerEntryFor(std::move(program), workspace, task_id, granted, journal, cfg ? cfg : "", in_place_writes);
}

}  // namespace toolchannel
