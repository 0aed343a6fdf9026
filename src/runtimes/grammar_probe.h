// Checking, once per Runtime kind, version and argument list, whether the
// installed Runtime accepts the permission arguments we pass: it is run
// with them followed by --help, which parses the options without running a
// model. Verdicts are cached in grammar_probe.json under the configuration
// root.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancel.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

// A known permission grammar: the tiers' command words it expresses, the
// argument keys it uses and the phrases by which a version rejects them.
struct PermGrammar {
  std::string Kind;
  std::string Name;
  std::vector<std::string> Expresses;
  std::vector<std::string> ArgKeys;
  std::vector<std::string> InvalidNeedles;
};
// claude, codex, gemini, qwen, in this order.
const std::vector<PermGrammar>& RuntimePermGrammars();
// Every row's rejection phrases in row order (duplicates kept).
const std::vector<std::string>& RuntimePrivateInvalidNeedles();
// The row of the kind trimmed and lower-cased (no aliases).
std::optional<PermGrammar> GrammarFor(std::string_view kind);

struct GrammarProbe {
  std::string Kind;
  std::string Version;
  std::string Grammar;
  std::string ArgvHash;
  bool OK = false;
  std::string Why;
  std::string At;  // RFC 3339, UTC, whole seconds
  bool SpawnFailed = false;
  std::vector<std::string> UnknownPermTools;  // never stored
};
nlohmann::ordered_json GrammarProbeToJson(const GrammarProbe& g);
std::optional<GrammarProbe> GrammarProbeFromJson(const nlohmann::ordered_json& j);

// The first 16 hex digits of the SHA-256 of the arguments joined by zero bytes.
std::string GrammarProbeArgvHash(const std::vector<std::string>& args);

// <configuration root>/grammar_probe.json; empty without a configuration root.
std::string GrammarProbePath();

// Cache access at an explicit path (empty: no cache). Load: any read or
// parse failure answers none. Save: read-change-replace under a lock shared
// with other processes; failures are ignored.
std::optional<GrammarProbe> LoadGrammarProbeAt(const std::string& path, std::string_view kind,
                                               std::string_view version, std::string_view hash);
void SaveGrammarProbeAt(const std::string& path, const GrammarProbe& g);
std::optional<GrammarProbe> LoadGrammarProbe(std::string_view kind, std::string_view version, std::string_view hash);
void SaveGrammarProbe(const GrammarProbe& g);

struct GrammarProbeOptions {
  std::optional<std::string> cachePath;  // none: GrammarProbePath()
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  ProbeWrap wrap;  // how the help run starts (probe_wrap.h)
};

// Never fails: the verdict says everything. A Runtime that does not start is
// SpawnFailed and not cached; a rejection recognised by a known phrase is
// cached; a failure without a known phrase is reported and not cached.
// `deniedNativeTools` (the native tools the tool channel's policy denies)
// are tool names the rules may use (ContractToolVocabulary).
GrammarProbe ProbeRuntimeGrammar(const platform::CancelToken& ctx, std::string_view kind, std::string_view executable,
                                 std::string_view version, const std::vector<std::string>& args,
                                 const GrammarProbeOptions& opts = {},
                                 const std::vector<std::string>& deniedNativeTools = {});

}  // namespace runtimes
