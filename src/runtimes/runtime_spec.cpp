/*
 * Converts a RuntimeSpec, the table describing how one command-line agent is called and how its
 * output is read, to and from JSON, and holds the built-in specs. BuiltinSpec fills a static map
 * from the builder functions on first use and hands out copies, which NewSpecAdapter or
 * NewSpecAdapterWith turns into adapters. The encoder and decoder share nothing but their key
 * names, so a new field has to be added to both under the same key. MCPInject and SystemPrompt are
 * not part of the JSON, so a spec read back from it does not carry them.
 */
#include "runtimes/runtime_spec.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "runtimes/spec_adapter.h"

namespace runtimes {

// ---------------------------------------------------------------- JSON

UsageInputSemantics UsageInputSemanticsFromText(std::string_view s) {
  // Decodes by comparing with the text of each stated value, so the words themselves live only in
  // UsageInputSemanticsText. A new enum value has to join this list, or its text will decode as
  // kUnstated.
  for (auto v : {UsageInputSemantics::kNoUsage, UsageInputSemantics::kUnknown, UsageInputSemantics::kExcludesCache,
                 UsageInputSemantics::kIncludesCache}) {
    if (UsageInputSemanticsText(v) == s) return v;
  }
  // Unrecognised text is not an error; it counts as if nothing had been stated.
  return UsageInputSemantics::kUnstated;
}

namespace {

base::Json EncodeFailure(const SpecFailure& f) {
  base::JsonOut out;
  out.StrList("contains", f.Contains);
  out.Str("hint", f.Hint);
  return out.take();
}

// Returns nothing, so a badly typed field can be reported only through the reader.
void DecodeFailure(base::JsonIn& in, SpecFailure* f) {
  in.StrList("contains", &f->Contains);
  in.Str("hint", &f->Hint);
}

base::Json EncodeEvidence(const SpecEvidence& e) {
  base::JsonOut out;
  out.Bool("flags_verified", e.FlagsVerified);
  out.Bool("exec_verified", e.ExecVerified);
  out.Bool("stream_verified", e.StreamVerified);
  out.Bool("resume_verified", e.ResumeVerified);
  out.Bool("perm_verified", e.PermVerified);
  out.Bool("auth_required", e.AuthRequired, true);
  out.Str("note", e.Note);
  out.Str("source", e.Source);
  return out.take();
}

// The keys must stay equal to those in EncodeEvidence.
void DecodeEvidence(base::JsonIn& in, SpecEvidence* e) {
  in.Bool("flags_verified", &e->FlagsVerified);
  in.Bool("exec_verified", &e->ExecVerified);
  in.Bool("stream_verified", &e->StreamVerified);
  in.Bool("resume_verified", &e->ResumeVerified);
  in.Bool("perm_verified", &e->PermVerified);
  in.Bool("auth_required", &e->AuthRequired);
  in.Str("note", &e->Note);
  in.Str("source", &e->Source);
}

}  // namespace

nlohmann::ordered_json RuntimeSpecToJson(const RuntimeSpec& s) {
  base::JsonOut out;
  out.Str("name", s.Name);
  out.StrList("sub", s.Sub, true);
  out.Str("prompt_style", s.PromptStyle);
  out.Str("prompt_flag", s.PromptFlag, true);
  out.Bool("prompt_on_stdin", s.PromptOnStdin, true);
  out.StrList("output_args", s.OutputArgs, true);
  out.StrList("stream_args", s.StreamArgs, true);
  out.Str("resume_flag", s.ResumeFlag, true);
  out.Bool("resume_inline", s.ResumeInline, true);
  out.Str("dir_flag", s.DirFlag, true);
  out.StrList("write_args", s.WriteArgs, true);
  out.StrList("read_args", s.ReadArgs, true);
  out.Bool("read_enforceable", s.ReadEnforceable, true);
  out.StrList("exec_args", s.ExecArgs, true);
  out.StrList("no_exec_args", s.NoExecArgs, true);
  out.Str("mcp_flag", s.MCPFlag, true);
  out.Str("mcp_withheld_why", s.MCPWithheldWhy, true);
  out.Str("result_style", s.ResultStyle);
  out.Str("progress_style", s.ProgressStyle, true);
  out.Bool("web_observable", s.WebObservable, true);
  // An unstated value is left out instead of being written as a word. kNoUsage and kUnknown are
  // stated values and do get written.
  if (s.UsageInput != UsageInputSemantics::kUnstated) {
    out.Str("usage_input", UsageInputSemanticsText(s.UsageInput));
  }
  out.Bool("cost_observable", s.CostObservable, true);
  out.Str("result_field", s.ResultField, true);
  out.Str("session_field", s.SessionField, true);
  out.Str("error_field", s.ErrorField, true);
  out.StrList("version_args", s.VersionArgs, true);
  // The value tells whether the flag takes an argument, for example {"--prompt": true, "--yolo":
  // false}. An empty map writes no key at all.
  if (!s.OwnedFlags.empty()) {
    base::Json m = base::Json::object();
    for (const auto& [flag, takesValue] : s.OwnedFlags) m[flag] = takesValue;
    out.Raw("owned_flags", std::move(m));
  }
  out.StrList("owned_config_keys", s.OwnedConfigKeys, true);
  out.StrList("log_paths", s.LogPaths, true);
  out.List("failures", s.Failures, EncodeFailure, true);
  out.Bool("is_protocol", s.IsProtocol, true);
  out.Raw("evidence", EncodeEvidence(s.Evidence));
  return out.take();
}

base::Result<RuntimeSpec> RuntimeSpecFromJson(const nlohmann::ordered_json& j) {
  RuntimeSpec s;
  base::JsonIn in(j, "runtimeSpec");
  in.Str("name", &s.Name);
  in.StrList("sub", &s.Sub);
  in.Str("prompt_style", &s.PromptStyle);
  in.Str("prompt_flag", &s.PromptFlag);
  in.Bool("prompt_on_stdin", &s.PromptOnStdin);
  in.StrList("output_args", &s.OutputArgs);
  in.StrList("stream_args", &s.StreamArgs);
  in.Str("resume_flag", &s.ResumeFlag);
  in.Bool("resume_inline", &s.ResumeInline);
  in.Str("dir_flag", &s.DirFlag);
  in.StrList("write_args", &s.WriteArgs);
  in.StrList("read_args", &s.ReadArgs);
  in.Bool("read_enforceable", &s.ReadEnforceable);
  in.StrList("exec_args", &s.ExecArgs);
  in.StrList("no_exec_args", &s.NoExecArgs);
  in.Str("mcp_flag", &s.MCPFlag);
  in.Str("mcp_withheld_why", &s.MCPWithheldWhy);
  in.Str("result_style", &s.ResultStyle);
  in.Str("progress_style", &s.ProgressStyle);
  in.Bool("web_observable", &s.WebObservable);
  // Read as text first and then mapped, so a misspelt word ends up as kUnstated and does not fail
  // the decode.
  std::string usage;
  in.Str("usage_input", &usage);
  s.UsageInput = UsageInputSemanticsFromText(usage);
  in.Bool("cost_observable", &s.CostObservable);
  in.Str("result_field", &s.ResultField);
  in.Str("session_field", &s.SessionField);
  in.Str("error_field", &s.ErrorField);
  in.StrList("version_args", &s.VersionArgs);
  // The keys of this object are free flag names, so it is taken raw here and checked by hand
  // further down.
  base::Json owned;
  in.Raw("owned_flags", &owned);
  in.StrList("owned_config_keys", &s.OwnedConfigKeys);
  in.StrList("log_paths", &s.LogPaths);
  in.List("failures", "specFailure", &s.Failures, DecodeFailure);
  in.Bool("is_protocol", &s.IsProtocol);
  in.Obj("evidence", "specEvidence", &s.Evidence, DecodeEvidence);
  // The reader is asked once, after all the fields, and the half-filled spec is dropped on error.
  // Because this comes before the owned_flags checks, a reader error wins over theirs.
  if (in.error()) return in.error();
  // Null, which is also what `owned` starts as, is accepted and leaves OwnedFlags empty. Anything
  // else must be an object.
  if (!owned.is_null()) {
    if (!owned.is_object()) {
      return base::Error::New("runtimeSpec.owned_flags 必须是从参数名到布尔值的对象", "invalid");
    }
    for (const auto& [flag, v] : owned.items()) {
      // Stops at the first value that is not a boolean: {"-o": 1} fails with kind "invalid" and
      // names runtimeSpec.owned_flags[-o]. Numbers and strings are not converted.
      if (!v.is_boolean()) {
        return base::Error::New("runtimeSpec.owned_flags[" + flag + "] 必须是布尔值", "invalid");
      }
      s.OwnedFlags[flag] = v.get<bool>();
    }
  }
  return s;
}

// ---------------------------------------------------------------- hooks

base::Result<std::unique_ptr<RuntimeAdapter>> NewSpecAdapterWith(const RuntimeSpec& spec,
                                                                 const SpecAdapterFactory& factory) {
  // An empty factory is caught before it can be called and becomes an "unavailable" error naming
  // the spec. This is how a registry row without the table-driven adapter explains itself.
  if (!factory) {
    return base::Error::New("Runtime 形态 " + spec.Name + " 需要表驱动适配器，这个构建里还没有接上它", "unavailable");
  }
  auto a = factory(spec);
  // A factory that returns null is turned into an error too, so a successful result always holds
  // an adapter.
  if (!a) return base::Error::New("表驱动适配器没能为 " + spec.Name + " 建出实例", "unavailable");
  return a;
}

base::Result<std::unique_ptr<RuntimeAdapter>> NewSpecAdapter(const RuntimeSpec& spec) {
  return NewSpecAdapterWith(spec, MakeSpecAdapter);
}

// ---------------------------------------------------------------- built-in specs

namespace {

// Builds the map from flag to "takes a value": Owned({"-o"}, {"-y"}) gives {"-o": true, "-y":
// false}. The second list is written last, so a flag present in both would end up as false. Long
// and short spellings are separate keys and each has to be listed.
std::map<std::string, bool> Owned(std::initializer_list<std::string_view> withValue,
                                  std::initializer_list<std::string_view> noValue) {
  std::map<std::string, bool> m;
  for (auto f : withValue) m[std::string(f)] = true;
  for (auto f : noValue) m[std::string(f)] = false;
  return m;
}

// Hands the work to the hook on the entry's channel. Without a channel or hook it returns a
// default result, not an error.
MCPArgsResult KimiInject(std::string_view configPath, const MarrowbayMCPEntry& entry) {
  if (!entry.Channel || !entry.Channel->kimiMCPInject) return {};
  return entry.Channel->kimiMCPInject(configPath, entry);
}

// Returns an injector that passes the MCP configuration through the environment variable
// `configEnv` and ignores the config path. The name is captured by copy because the function
// outlives this call.
MCPInjectFn EnvInject(std::string configEnv) {
  return [configEnv](std::string_view, const MarrowbayMCPEntry& entry) -> MCPArgsResult {
    MCPArgsResult r;
    if (!entry.Channel || !entry.Channel->openCodeConfigContent) return r;
    auto content = entry.Channel->openCodeConfigContent(entry.Command, entry.Args);
    // A failure to build the content is not reported as an error: the result goes back with no
    // variable added and without `carried` being set. `carried` becomes true only once the content
    // is in `env`.
    if (!content.ok()) return r;
    r.env[configEnv] = *content;
    r.carried = true;
    return r;
  };
}

RuntimeSpec QwenCode() {
  RuntimeSpec s;
  s.Name = "qwen-code";
  s.PromptStyle = "inline-flag";
  s.PromptFlag = "--prompt";
  s.PromptOnStdin = true;
  s.OutputArgs = {"-o", "json"};
  s.StreamArgs = {"-o", "stream-json"};
  s.ResumeFlag = "--resume";
  s.WriteArgs = {"--approval-mode", "yolo"};
  s.ReadArgs = {"--approval-mode", "yolo"};
  s.ResultStyle = "event-stream";
  s.ProgressStyle = "claude-events";
  s.UsageInput = UsageInputSemantics::kIncludesCache;
  // Flag stays unset and Why records the reason. Specs that do have such an option, like the
  // codebuddy-code one, fill in both.
  s.SystemPrompt.Why = "qwen --help 全表没有系统提示项（事件信封同源 ≠ 参数同源）";
  s.SessionField = "session_id";
  s.VersionArgs = {"--version"};
  // Holds every flag this spec passes itself (--approval-mode, -o, --prompt, --resume), their
  // other spellings, and further flags that steer the same choices, such as --yolo and --continue.
  // A flag newly added to the argument lists above belongs here too.
  s.OwnedFlags = Owned({"--approval-mode", "--output-format", "-o", "--prompt", "-p", "--resume", "-r", "--session-id",
                        "--prompt-interactive", "-i"},
                       {"--yolo", "-y", "--continue", "-c"});
  s.LogPaths = {"~/.qwen"};
  // Pairs fragments of the program's own error text with the hint that explains them, so the
  // fragments have to follow that program's wording.
  s.Failures = {{{"No auth type is selected", "auth type"},
                 "Qwen Code 在这台机器上还没有可用的登录态。它的 `qwen auth` 子命令已被移除，需要在这台机器上交互式跑一次 `qwen` "
                 "走 OAuth，或者给它一个 OpenAI 兼容的 API 来源（--auth-type 与对应环境变量）。MarrowBay "
                 "不持有、也不需要任何模型凭据。"}};
  // Only the flags are marked as verified: as the note says, no prompt ever reached a model, so
  // the exec, stream and resume marks stay unset.
  s.Evidence.FlagsVerified = true;
  s.Evidence.AuthRequired = true;
  s.Evidence.Note =
      "探测机器上没有可用的登录态：没有凭据文件，auth 子命令已被移除，浏览器登录需要人在场，环境里也没有兼容的 API key，"
      "所以没有一条提示真正送到过模型。";
  s.Evidence.Source =
      "qwen 0.21.11：--version、--help、逐个参数的严格解析、用非法 approval mode 让它列出合法取值，以及两种输出格式的错误信封。";
  return s;
}

RuntimeSpec CodeBuddyCode() {
  RuntimeSpec s;
  s.Name = "codebuddy-code";
  // The prompt goes after "--", so one that begins with "-" is not parsed as an option.
  s.PromptStyle = "positional-after-dashdash";
  s.OutputArgs = {"--output-format", "json", "--print"};
  // Differs from OutputArgs in the format and in the added --verbose; --print stays last in both.
  s.StreamArgs = {"--output-format", "stream-json", "--verbose", "--print"};
  s.ResumeFlag = "--resume";
  s.WriteArgs = {"--dangerously-skip-permissions"};
  s.ReadArgs = {"--permission-mode", "plan"};
  s.MCPFlag = "--mcp-config";
  s.ResultStyle = "event-stream";
  s.ProgressStyle = "claude-events";
  s.UsageInput = UsageInputSemantics::kUnknown;
  // The program has an appending option and an overriding one; the spec names the appending one,
  // which leaves the program's own system prompt in place.
  s.SystemPrompt.Flag = "--append-system-prompt";
  s.SystemPrompt.Why = "cbc --help：--append-system-prompt（--system-prompt-file 是覆盖式，不用）";
  s.SessionField = "session_id";
  s.VersionArgs = {"--version"};
  s.OwnedFlags = Owned({"--permission-mode", "--subagent-permission-mode", "--permission-mode-before-plan",
                        "--output-format", "--input-format", "--resume", "-r", "--session-id", "--acp-transport",
                        "--auth"},
                       {"--dangerously-skip-permissions", "-y", "--print", "-p", "--continue", "-c", "--verbose",
                        "--acp", "--serve", "--open"});
  s.LogPaths = {"~/.codebuddy"};
  s.Evidence.FlagsVerified = true;
  s.Evidence.AuthRequired = true;
  s.Evidence.Note =
      "探测机器上没有登录（真跑回答 \"Authentication required. Please use /login\"）；参数逐条对过真实的 --help。";
  s.Evidence.Source =
      "腾讯 CodeBuddy Code 的 npm 包，版本 2.135.0（--version、--help、放在 \"--\" 之后、以 \"-\" 开头的提示）。";
  return s;
}

RuntimeSpec KimiCode() {
  RuntimeSpec s;
  s.Name = "kimi-code";
  s.PromptStyle = "inline-flag";
  s.PromptFlag = "--prompt";
  s.OutputArgs = {"--output-format", "stream-json"};
  // The same arguments as OutputArgs: this spec asks for the event stream whether or not progress
  // is wanted, and both styles below are "kimi-messages" to match.
  s.StreamArgs = {"--output-format", "stream-json"};
  s.ResumeFlag = "--session";
  // There is no WriteArgs counterpart, so the spec adds no permission flag for a writing run.
  s.ReadArgs = {"--plan"};
  // MCP configuration goes through an injector function here; MCPFlag, which the codebuddy-code
  // spec uses, stays unset.
  s.MCPInject = KimiInject;
  s.ResultStyle = "kimi-messages";
  s.ProgressStyle = "kimi-messages";
  s.UsageInput = UsageInputSemantics::kNoUsage;
  s.SystemPrompt.Why = "kimi --help 没有系统提示项";
  s.SessionField = "session_id";
  s.VersionArgs = {"--version"};
  s.OwnedFlags = Owned({"--prompt", "-p", "--output-format", "--session", "-S", "--resume", "-r", "--agent",
                        "--agent-file"},
                       {"--continue", "-c", "--yolo", "-y", "--auto", "--plan"});
  s.LogPaths = {"~/.kimi-code/logs"};
  s.Failures = {{{"No model configured", "use /login"},
                 "Kimi Code 在这台机器上还没登录。在这台机器上跑一次 `kimi` 并用 /login 走设备码流程（或 `kimi "
                 "login`），再重试。MarrowBay 不持有、也不需要任何模型凭据。"}};
  // The only built-in spec with ResumeVerified set; the note describes the resumed session behind
  // it.
  s.Evidence.FlagsVerified = true;
  s.Evidence.ExecVerified = true;
  s.Evidence.StreamVerified = true;
  s.Evidence.ResumeVerified = true;
  s.Evidence.Note =
      "设备码登录之后一条短提示得到了回答；抓到一段带工具调用及其结果的事件流；接续的会话记住了上一轮的一个词；"
      "经由 agent 端到端跑通两条任务，有文件改动和四条进度。";
  s.Evidence.Source = "Moonshot Kimi Code 的 npm 包，版本 0.36.0。";
  return s;
}

// ResumeVerified stays unset although the family spec has a ResumeFlag, because resuming was not
// run on its own.
SpecEvidence OpenCodeEvidence() {
  SpecEvidence e;
  e.FlagsVerified = e.ExecVerified = e.StreamVerified = true;
  e.Note =
      "只读记为 unknown 而不是 yes：plan agent 的规则仍允许在工作区里写计划文件；接续没有单独实跑过。";
  e.Source = "opencode-ai 1.18.18 实跑：各帮助页、agent 列表、两次真实的 JSON 运行、一条以 \"-\" 开头的提示。";
  return e;
}

// Kept apart from OpenCodeEvidence because evidence belongs to one program, even where both share
// a family spec. Its note also warns that an unrelated package installs an executable of the same
// name.
SpecEvidence MimoEvidence() {
  SpecEvidence e;
  e.FlagsVerified = e.ExecVerified = e.StreamVerified = true;
  e.Note =
      "npm 包 mimo-cli 是另一家做的、与此无关的程序（对 MiMo 平台 API 的封装）；真正的是 MiMo 组织名下的 scoped CLI "
      "包。两者都往 PATH 上放 mimo，会互相覆盖。只读同 OpenCode；接续没有实跑过。";
  e.Source = "实跑 MiMo 组织的 CLI 包，版本 0.1.12。";
  return e;
}

RuntimeSpec Pi() {
  RuntimeSpec s;
  s.Name = "pi";
  s.PromptStyle = "positional";
  // Pi takes no "--" separator, so a prompt on the command line can turn
  // into its options ("-x", "--continue") or a file reference ("@notes");
  // `--print` reads the prompt from standard input as it is.
  s.PromptOnStdin = true;
  s.OutputArgs = {"--print"};
  // Limits a read-only run to the one tool "read". WriteArgs stays empty, so a writing run gets no
  // extra flags.
  s.ReadArgs = {"--tools", "read"};
  s.ResultStyle = "plain";
  s.UsageInput = UsageInputSemantics::kNoUsage;
  s.SystemPrompt.Flag = "--append-system-prompt";
  s.SystemPrompt.Why = "pi --help：--append-system-prompt <text>";
  s.VersionArgs = {"--version"};
  // The session flags are owned although this spec sets no ResumeFlag, so the map covers more than
  // the flags the spec passes itself.
  s.OwnedFlags = Owned({"--mode", "--tools", "-t", "--exclude-tools", "-xt", "--session", "--session-id", "--fork"},
                       {"--print", "-p", "--no-tools", "-nt", "--no-builtin-tools", "-nbt", "--continue", "-c",
                        "--resume", "-r", "--no-session"});
  s.Evidence.FlagsVerified = true;
  s.Evidence.AuthRequired = true;
  s.Evidence.Note =
      "没有配置任何 provider 凭据，所以什么都没真跑。Pi 不接受 \"--\" 分隔符，放在命令行上、以 \"-\" 或 \"@\" 开头的提示会被当成选项或文件，"
      "所以提示走标准输入（--print 原样读入）；"
      "它的事件里没有会话 id，所以不做接续。";
  s.Evidence.Source = "Pi coding-agent 的 npm 包，版本 0.84.1。";
  return s;
}

// Written out in full, not derived from Pi(), because the two programs differ in their approval
// and session flags. The system prompt entry is likewise not borrowed from Pi.
RuntimeSpec OhMyPi() {
  RuntimeSpec s;
  s.Name = "oh-my-pi";
  s.PromptStyle = "positional";
  s.OutputArgs = {"--print"};
  // Only the writing mode has arguments here; ReadArgs stays empty.
  s.WriteArgs = {"--approval-mode", "write"};
  s.ResultStyle = "plain";
  s.UsageInput = UsageInputSemantics::kNoUsage;
  s.SystemPrompt.Why = "本机没装 omp，这一格没核过（UNVERIFIED）；不借上游 Pi 的结论，按没有处理";
  s.VersionArgs = {"--version"};
  s.OwnedFlags = Owned({"--mode", "--approval-mode", "--plan-yolo-into", "--tools", "--session-dir", "--resume", "-r",
                        "--profile"},
                       {"--print", "-p", "--auto-approve", "--yolo", "--plan-yolo", "--no-tools", "--no-session",
                        "--continue", "-c"});
  s.Evidence.FlagsVerified = true;
  s.Evidence.AuthRequired = true;
  s.Evidence.Note =
      "装着但没有凭据；PATH 上没有 bun 时它起不来，报错看起来像安装坏了；--plan=<value> 选的是规划用的模型，不是 plan 模式。";
  s.Evidence.Source = "Oh My Pi coding-agent 的 npm 包，版本 17.3.0（版本行是 omp/17.3.0）。";
  return s;
}

// Builds the shell shared by the two protocol specs, which differ only in their name and texts.
// IsProtocol marks that no single program stands behind them, so subcommand, output, resume and
// version arguments stay empty, and no evidence mark is set.
RuntimeSpec GenericProtocol(std::string name, std::string why, std::string note, std::string source) {
  RuntimeSpec s;
  s.Name = std::move(name);
  s.PromptStyle = "positional-after-dashdash";
  s.ResultStyle = "plain";
  s.UsageInput = UsageInputSemantics::kNoUsage;
  s.SystemPrompt.Why = std::move(why);
  s.IsProtocol = true;
  s.Evidence.Note = std::move(note);
  s.Evidence.Source = std::move(source);
  return s;
}

}  // namespace

// Builds the spec shared by opencode and mimo-code, which differ in name, configuration variable,
// extra owned flags and evidence. A change here affects both programs.
RuntimeSpec OpenCodeFamilySpec(std::string_view name, std::string_view configEnv,
                               const std::vector<std::string>& extraOwned, SpecEvidence evidence) {
  RuntimeSpec s;
  s.Name = std::string(name);
  s.Sub = {"run"};
  s.PromptStyle = "positional-after-dashdash";
  s.OutputArgs = {"--format", "json"};
  s.StreamArgs = {"--format", "json"};
  s.ResumeFlag = "--session";
  // The mode is chosen by agent name, "build" for writing and "plan" for reading. ReadEnforceable
  // is left unset: by the evidence note, the plan agent may still write plan files inside the
  // workspace.
  s.WriteArgs = {"--agent", "build"};
  s.ReadArgs = {"--agent", "plan"};
  // The view is copied into a string because the injector lives on inside the spec, after the
  // caller's text may be gone.
  s.MCPInject = EnvInject(std::string(configEnv));
  s.ResultStyle = "opencode-events";
  s.ProgressStyle = "opencode-events";
  s.UsageInput = UsageInputSemantics::kExcludesCache;
  s.CostObservable = true;
  // Uses s.Name, so the name has to be set before this line.
  s.SystemPrompt.Why = s.Name + " --help 没有系统提示项（配置注入是覆盖式 agent 定义，不是追加式系统提示）";
  s.SessionField = "sessionID";
  s.VersionArgs = {"--version"};
  s.OwnedFlags = Owned({"--format", "--agent", "--session", "-s", "--dir", "--attach", "--command"},
                       {"--auto", "--continue", "-c", "--fork", "--share"});
  // Extra flags are taken as having no value. This runs after Owned, so repeating a flag such as
  // "--agent" here would turn its true into false. For mimo-code it adds "--yolo" and
  // "--dangerously-skip-permissions".
  for (const auto& f : extraOwned) s.OwnedFlags[f] = false;
  s.Evidence = std::move(evidence);
  return s;
}

// A hand-kept list that must match the keys filled in BuiltinSpec; a name found only here would
// get "not_found" there. The order is this list's own, not the map's sorted one.
std::vector<std::string> BuiltinSpecNames() {
  return {"qwen-code", "codebuddy-code", "kimi-code", "opencode", "mimo-code",
          "pi",        "oh-my-pi",       "generic-acp", "generic-mcp"};
}

base::Result<RuntimeSpec> BuiltinSpec(std::string_view name) {
  // Built once; every caller gets its own copy.
  static const std::map<std::string, RuntimeSpec, std::less<>> specs = [] {
    // Runs once even when several threads make the first call together, as the language guarantees
    // for a local static. Nothing changes the map afterwards, so lookups need no lock.
    std::map<std::string, RuntimeSpec, std::less<>> m;
    m["qwen-code"] = QwenCode();
    m["codebuddy-code"] = CodeBuddyCode();
    m["kimi-code"] = KimiCode();
    m["opencode"] = OpenCodeFamilySpec("opencode", "OPENCODE_CONFIG_CONTENT", {}, OpenCodeEvidence());
    m["mimo-code"] =
        OpenCodeFamilySpec("mimo-code", "MIMOCODE_CONFIG_CONTENT", {"--dangerously-skip-permissions", "--yolo"},
                           MimoEvidence());
    m["pi"] = Pi();
    m["oh-my-pi"] = OhMyPi();
    m["generic-acp"] = GenericProtocol(
        "generic-acp", "通用 ACP 壳，没有已知的系统提示开关",
        "ACP 是一段 JSON-RPC 会话（initialize、新建会话、prompt，外加 update 通知和权限回调），「起一个进程、读它的输出」"
        "这个模型装不下它；还缺一个按行分隔的 JSON-RPC 会话客户端，所以执行报 unknown。",
        "三家提供 ACP 模式的 Runtime 的帮助页。");
    m["generic-mcp"] = GenericProtocol(
        "generic-mcp", "通用 MCP 壳，没有已知的系统提示开关",
        "MCP server 提供的是工具，不是 agent，把它当 Runtime 是类别错误；这一行存在，是为了让 --runtime-kind mcp "
        "得到一句清楚的解释，而不是「未知 kind」。",
        "产品判断。");
    return m;
  }();
  // std::less<> lets the map search with the string_view directly, without building a string. The
  // match is exact: names are neither trimmed nor lower-cased, and a registry kind such as "kimi"
  // is not the spec name "kimi-code".
  auto it = specs.find(name);
  if (it == specs.end()) {
    return base::Error::New("没有名为 " + std::string(name) + " 的内置 Runtime 形态", "not_found");
  }
  return it->second;
}

}  // namespace runtimes
