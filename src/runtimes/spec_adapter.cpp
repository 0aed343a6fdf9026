/*
 * Turns one RuntimeSpec into command lines, parsed answers, progress items, usage figures and a
 * capability set; the spec's style strings and empty fields choose the branches. Progress lines
 * feed running state, held in claude_ for the "claude-events" style and in state_ for the others,
 * and Usage and ContextUsedTokens read it back, so they reflect the lines seen so far. An answer
 * gathered from the stream needs BeginAnswer before the first line and TakeAnswer after the last.
 */
#include "runtimes/spec_adapter.h"

#include "runtimes/capabilities.h"
#include "runtimes/claude_stream.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

// The style is read from spec_ because the parameter has already been moved from. For other styles
// claude_ stays null, which Usage and ContextUsedTokens take as the sign to read state_.
SpecAdapter::SpecAdapter(RuntimeSpec spec, platform::Os os) : spec_(std::move(spec)), os_(os) {
  if (spec_.ProgressStyle == "claude-events") claude_ = std::make_unique<ClaudeStream>(spec_.UsageInput);
}

// Defined here because the header only forward-declares ClaudeStream, and unique_ptr needs the
// complete type to delete it.
SpecAdapter::~SpecAdapter() = default;

// ---------------------------------------------------------------- command line

std::vector<std::string> SpecAdapter::CommandArgs(const RunSpec& run) const {
  // The order matters: subcommand, user's extra arguments, output mode, directory, resume, prompt.
  // The prompt has to stay last, since everything after "--" is read as an operand; with Sub
  // {"run"} and Extra {"--model", "k2"} the list starts run --model k2.
  std::vector<std::string> a = spec_.Sub;
  a.insert(a.end(), run.Extra.begin(), run.Extra.end());
  // A streaming run on a spec without StreamArgs falls back to OutputArgs. ProgressInto makes the
  // same emptiness test and reports nothing in that case.
  const auto& mode = run.Stream && !spec_.StreamArgs.empty() ? spec_.StreamArgs : spec_.OutputArgs;
  a.insert(a.end(), mode.begin(), mode.end());
  if (!spec_.DirFlag.empty() && !run.Dir.empty()) {
    a.push_back(spec_.DirFlag);
    a.push_back(run.Dir);
  }
  // A resume id is left out when the spec names no flag for it. ResumeInline yields one argument,
  // such as --resume=abc, otherwise flag and id are two.
  if (!run.Resume.empty() && !spec_.ResumeFlag.empty()) {
    if (spec_.ResumeInline) {
      a.push_back(spec_.ResumeFlag + "=" + run.Resume);
    } else {
      a.push_back(spec_.ResumeFlag);
      a.push_back(run.Resume);
    }
  }
  // This comes before the style tests, so a spec with both PromptOnStdin and a PromptStyle gets no
  // prompt argument. The caller has to write run.Text to the program's input itself.
  if (spec_.PromptOnStdin) return a;
  if (spec_.PromptStyle == "flag-value") {
    a.push_back(spec_.PromptFlag);
    a.push_back(run.Text);
  } else if (spec_.PromptStyle == "positional") {
    a.push_back(run.Text);
  } else if (spec_.PromptStyle == "inline-flag") {
    a.push_back(spec_.PromptFlag + "=" + run.Text);
  } else {
    // "--" keeps a prompt that starts with a hyphen from reading as an option.
    a.push_back("--");
    a.push_back(run.Text);
  }
  return a;
}

// Neither run.ExtraEnv nor a prompt meant for stdin is put into the result; whoever starts the
// command has to add them.
PreparedCommand SpecAdapter::Command(const platform::CancelToken& ctx, const RunSpec& run) const {
  PreparedCommand c;
  c.program = run.Bin;
  c.args = CommandArgs(run);
  c.dir = run.Dir;
  c.cancel = ctx;
  return c;
}

// ---------------------------------------------------------------- answers, failures

ParsedAnswer SpecAdapter::Parse(std::string_view out) const {
  return ParseSpecOutput(out, spec_.ResultStyle, spec_.ResultField, spec_.SessionField, spec_.ErrorField);
}

std::string SpecAdapter::ExplainFailure(std::string_view t) const {
  // The first match in table order wins, so a specific failure must stand before a more general
  // one. Empty needles are skipped because they would match any text, and no match gives an empty
  // string.
  for (const auto& f : spec_.Failures) {
    for (const auto& needle : f.Contains) {
      if (!needle.empty() && text::Contains(t, needle)) return f.Hint;
    }
  }
  return {};
}

OwnedArgs SpecAdapter::Owned() const {
  OwnedArgs o;
  o.flags = spec_.OwnedFlags;
  o.configKeys = spec_.OwnedConfigKeys;
  return o;
}

// ---------------------------------------------------------------- permissions, tool channel

PermArgs SpecAdapter::WriteModeArgs(bool) const { return {spec_.WriteArgs, true}; }

CombinedPermResult SpecAdapter::CombinedPermArgs(bool, bool) const { return {}; }

PermArgs SpecAdapter::ExecModeArgs(bool execGranted) const {
  return {execGranted ? spec_.ExecArgs : spec_.NoExecArgs, true};
}

MCPArgsResult SpecAdapter::MCPArgs(std::string_view configPath, const MarrowbayMCPEntry& entry) const {
  // An injector takes precedence over MCPFlag. When it reports that nothing was carried, a blank
  // result replaces its own, so leftover arguments or variables do not reach the run.
  if (spec_.MCPInject) {
    MCPArgsResult r = spec_.MCPInject(configPath, entry);
    if (!r.carried) return {};
    return r;
  }
  MCPArgsResult r;
  if (spec_.MCPFlag.empty()) return r;
  // From here the spec has a flag, so the result counts as carried even when a blank path leaves
  // the arguments empty; only a missing flag gives "not carried".
  r.carried = true;
  if (text::TrimSpace(configPath).empty()) return r;
  r.args = {spec_.MCPFlag, std::string(configPath)};
  return r;
}

// ---------------------------------------------------------------- progress, usage

void SpecAdapter::ProgressInto(std::string_view line, ProgressList& out) {
  // Without StreamArgs the program was not asked for events, so its lines are not interpreted even
  // if ProgressStyle is set.
  if (spec_.StreamArgs.empty()) return;
  if (spec_.ProgressStyle == "claude-events") {
    if (claude_) claude_->ProgressInto(line, out);
  } else if (spec_.ProgressStyle == "kimi-messages") {
    KimiProgressInto(line, state_, out, os_);
  } else if (spec_.ProgressStyle == "opencode-events") {
    OpenCodeProgressInto(line, state_, spec_.UsageInput, out, os_);
  }
}

ProgressItem SpecAdapter::Progress(std::string_view line) { return FirstProgressOf(*this, line); }

std::vector<ProgressItem> SpecAdapter::ProgressAll(std::string_view line) { return ProgressAllOf(*this, line); }

void SpecAdapter::BeginAnswer() {
  // Only the answer part is reset; usage and context tokens in state_ survive. Gathering needs a
  // streamed run and the same event style for progress and result, as the answer is collected from
  // the lines read for progress.
  state_.answer = OpenCodeAnswer{};
  state_.answer.gathering = !spec_.StreamArgs.empty() && spec_.ProgressStyle == "opencode-events" &&
                            spec_.ResultStyle == "opencode-events";
}

std::optional<ParsedAnswer> SpecAdapter::TakeAnswer() { return TakeOpenCodeAnswer(state_.answer); }

long long SpecAdapter::ContextUsedTokens() const {
  return claude_ ? claude_->ContextUsedTokens() : state_.contextTokens;
}

RuntimeUsage SpecAdapter::Usage() const { return claude_ ? claude_->Usage() : state_.usage; }

// ---------------------------------------------------------------- capabilities

CapabilitySet SpecAdapter::Capabilities() const {
  const SpecEvidence& ev = spec_.Evidence;
  const std::string S = ev.Source.empty() ? "未注明出处" : ev.Source;
  const std::string& N = ev.Note;
  auto join = [](const std::vector<std::string>& v) { return text::Join(v, " "); };
  const bool stream = !spec_.StreamArgs.empty();
  const bool resume = !spec_.ResumeFlag.empty();

  // Facts about this Runtime are collected apart from the platform's, so that the sign-in step
  // below can rewrite them alone.
  CapabilitySet own;
  if (!spec_.VersionArgs.empty()) {
    own["version"] = ev.FlagsVerified
                         ? CapabilityFact{CapLevel::kYes, "本机实跑 `" + join(spec_.VersionArgs) + "` 拿到版本号（" + S + "）"}
                         : CapabilityFact{CapLevel::kUnknown,
                                          "声明了版本命令 `" + join(spec_.VersionArgs) + "`，但本机没跑过：" + N};
  }
  const CapabilityFact execute =
      ev.ExecVerified ? CapabilityFact{CapLevel::kYes, "本机实跑过一次完整执行并拿到结论（" + S + "）"}
                      : CapabilityFact{CapLevel::kUnknown, "命令行形态已写出（" + S + "），但本机未真的执行过一次：" + N};
  own["execute"] = execute;
  // The result shares the level of "execute", since only a completed run can prove that an answer
  // is readable.
  own["result"] = {execute.level, "结论解析形态 " + spec_.ResultStyle + "；" + execute.why};

  // A missing argument is tested before the evidence, so StreamVerified cannot raise a spec
  // without StreamArgs to kYes.
  if (!stream) {
    own["stream"] = {CapLevel::kNo,
                     "这家没有（或未确认有）边跑边吐结构化事件的模式，因此一条进度都不报——没有进度就是没有进度"};
  } else if (ev.StreamVerified) {
    own["stream"] = {CapLevel::kYes, "本机采到过流式事件并解析成进度（" + S + "）"};
  } else {
    own["stream"] = {CapLevel::kUnknown, "流式参数 `" + join(spec_.StreamArgs) + "` 已写出，事件形态按 " +
                                             spec_.ResultStyle + " 解析，但未实采：" + N};
  }

  if (!spec_.ReadEnforceable) {
    own["permission"] = {CapLevel::kUnenforceable,
                         "命令行上没有能保证只读的开关（或有但实测挡不住）。没有写授权时 CLI 直接拒绝执行，不假装管住了；"
                         "用户可用 --allow-unenforced-readonly 显式承担风险，由执行后的目录指纹兜底"};
  } else if (ev.PermVerified) {
    own["permission"] = {CapLevel::kYes, "只读参数 `" + join(spec_.ReadArgs) + "` 实测挡得住写盘（" + S + "）"};
  } else {
    own["permission"] = {CapLevel::kUnknown,
                         "声明了只读参数 `" + join(spec_.ReadArgs) + "` 但未实测它是否真的挡得住：" + N};
  }

  if (!resume) {
    own["resume"] = {CapLevel::kNo, "这家没有（或未确认有）按 id 接续的参数"};
    own["session"] = {CapLevel::kNo, "拿不到可复用的会话标识，每条命令都是新会话"};
  } else if (ev.ResumeVerified) {
    own["resume"] = {CapLevel::kYes, "本机实跑验证过 `" + spec_.ResumeFlag + " <id>` 能接上（" + S + "）"};
    own["session"] = {CapLevel::kYes, "会话标识按「工作区+工作目录+Runtime」落在本机，不进同步层"};
  } else {
    own["resume"] = {CapLevel::kUnknown, "接续参数 `" + spec_.ResumeFlag + "` 已写出但未实跑接续：" + N};
    own["session"] = spec_.ResultStyle == "event-stream"
                         ? CapabilityFact{CapLevel::kUnknown, "会话标识取自事件信封的 session_id，形态未实证：" + N}
                         : CapabilityFact{CapLevel::kUnknown,
                                          "会话标识取自 " + spec_.SessionField + "，形态未实证：" + N};
  }

  // A "claude-events" spec without StreamArgs matches none of the first three branches and ends in
  // the last one with kNo, as do "kimi-messages" and an empty style.
  if (spec_.ProgressStyle == "claude-events" && stream && ev.StreamVerified) {
    own["approval"] = {CapLevel::kYes, "实采到 permission_denied 事件（" + S + "）"};
  } else if (spec_.ProgressStyle == "claude-events" && stream) {
    own["approval"] = {CapLevel::kUnknown,
                       "事件信封与 Claude Code 同源，理应有 permission_denied 事件，但未实采：" + N};
  } else if (spec_.ProgressStyle == "opencode-events") {
    own["approval"] = {CapLevel::kNo,
                       "实采的事件流里只有 step_start / tool_use / text / step_finish，没有审批事件：它的权限是配置层的 "
                       "allow/ask/deny，非交互模式下不产生「有人要批准」这一步"};
  } else {
    own["approval"] = {CapLevel::kNo,
                       "这家不吐结构化事件流，输出里看不到「有人要批准 / 被拒批」这一步；没有信号就不报，"
                       "不拿别的东西凑一条出来"};
  }

  if (spec_.IsProtocol) own["detect"] = {CapLevel::kUnknown, "这不是某一个确定的可执行文件，探测无从谈起：" + N};

  // Only kUnknown is rewritten; kYes, kNo and kUnenforceable stand. With a resume flag,
  // ResumeVerified false and AuthRequired true, "resume" goes from kUnknown to kAuthRequired and
  // keeps its reason text.
  if (ev.AuthRequired && !spec_.IsProtocol) {
    for (auto& [name, fact] : own) {
      if (fact.level == CapLevel::kUnknown) fact.level = CapLevel::kAuthRequired;
    }
  }

  // The platform base is fetched after the rewrite, so its own unknown facts keep their level.
  // Where both sets have a name, the Runtime's fact replaces the base one.
  CapabilitySet set = BaseCapabilities(os_);
  for (auto& [name, fact] : own) set[name] = std::move(fact);
  return set;
}

// ---------------------------------------------------------------- construction

std::unique_ptr<RuntimeAdapter> MakeSpecAdapter(const RuntimeSpec& spec) {
  // The platform is left at its default, the host; code that wants another one has to construct
  // SpecAdapter directly.
  return std::make_unique<SpecAdapter>(spec);
}


}  // namespace runtimes
