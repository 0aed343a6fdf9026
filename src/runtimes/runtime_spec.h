// The record that describes a table-driven Runtime (its command-line words,
// output parsers, permission arguments, owned flags, known failures and the
// evidence behind them), its JSON form as used in runtimes.json, and the
// built-in specs of the table-driven kinds.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "runtimes/adapter.h"

namespace runtimes {

// Prompt styles: "flag-value", "inline-flag", "positional",
// "positional-after-dashdash" (any other value behaves like the last).
// Result styles: "event-stream", "kimi-messages", "opencode-events", "plain".
// Progress styles: "claude-events", "kimi-messages", "opencode-events" or "".

struct SpecFailure {
  std::vector<std::string> Contains;  // any one of these substrings matches
  std::string Hint;                   // the sentence shown to the user
  bool operator==(const SpecFailure&) const = default;
};

struct SpecEvidence {
  bool FlagsVerified = false;
  bool ExecVerified = false;
  bool StreamVerified = false;
  bool ResumeVerified = false;
  bool PermVerified = false;
  bool AuthRequired = false;
  std::string Note;
  std::string Source;
  bool operator==(const SpecEvidence&) const = default;
};

// Registers the built-in tool server for one run when a flag is not enough.
using MCPInjectFn = std::function<MCPArgsResult(std::string_view configPath, const MarrowbayMCPEntry& entry)>;

struct RuntimeSpec {
  std::string Name;
  std::vector<std::string> Sub;
  std::string PromptStyle;
  std::string PromptFlag;
  bool PromptOnStdin = false;
  std::vector<std::string> OutputArgs;
  std::vector<std::string> StreamArgs;
  std::string ResumeFlag;
  bool ResumeInline = false;
  std::string DirFlag;
  std::vector<std::string> WriteArgs;
  std::vector<std::string> ReadArgs;
  bool ReadEnforceable = false;
  std::vector<std::string> ExecArgs;
  std::vector<std::string> NoExecArgs;
  std::string MCPFlag;
  MCPInjectFn MCPInject;  // not serialised
  std::string MCPWithheldWhy;
  std::string ResultStyle;
  std::string ProgressStyle;
  bool WebObservable = false;
  UsageInputSemantics UsageInput = UsageInputSemantics::kUnstated;
  bool CostObservable = false;
  SystemPromptChannel SystemPrompt;  // not serialised
  std::string ResultField;
  std::string SessionField;
  std::string ErrorField;
  std::vector<std::string> VersionArgs;
  std::map<std::string, bool> OwnedFlags;  // flag -> takes a value in the next argument
  std::vector<std::string> OwnedConfigKeys;
  std::vector<std::string> LogPaths;
  std::vector<SpecFailure> Failures;
  bool IsProtocol = false;
  SpecEvidence Evidence;
};

// JSON form (runtimes.json keys, fields in declaration order, empty optional
// fields left out). MCPInject and SystemPrompt are not part of it.
nlohmann::ordered_json RuntimeSpecToJson(const RuntimeSpec& spec);
// Reads a spec object; a value of the wrong type is an error naming the
// field. Unknown keys are ignored.
base::Result<RuntimeSpec> RuntimeSpecFromJson(const nlohmann::ordered_json& j);

// The usage semantics of a text ("no-usage", ...); kUnstated for others.
UsageInputSemantics UsageInputSemanticsFromText(std::string_view s);

// The spec of an OpenCode-family Runtime: the shared command line, parsers
// and twelve owned flags, plus `extraOwned` (flags without a value); the
// tool server is injected through the environment variable `configEnv`.
RuntimeSpec OpenCodeFamilySpec(std::string_view name, std::string_view configEnv,
                               const std::vector<std::string>& extraOwned, SpecEvidence evidence);

// A copy of a built-in spec by name: "qwen-code", "codebuddy-code",
// "kimi-code", "opencode", "mimo-code", "pi", "oh-my-pi", "generic-acp",
// "generic-mcp". Error kind "not_found" for any other name.
base::Result<RuntimeSpec> BuiltinSpec(std::string_view name);
// The names above, in that order.
std::vector<std::string> BuiltinSpecNames();

// Builds the table-driven adapter over a spec (MakeSpecAdapter of
// spec_adapter.h is this library's).
using SpecAdapterFactory = std::function<std::unique_ptr<RuntimeAdapter>(const RuntimeSpec& spec)>;
// A new table-driven adapter over a private copy of `spec`, made by
// `factory`; error kind "unavailable" when there is none or it makes none.
base::Result<std::unique_ptr<RuntimeAdapter>> NewSpecAdapterWith(const RuntimeSpec& spec,
                                                                 const SpecAdapterFactory& factory);
// The same with this library's table-driven adapter.
base::Result<std::unique_ptr<RuntimeAdapter>> NewSpecAdapter(const RuntimeSpec& spec);

}  // namespace runtimes
