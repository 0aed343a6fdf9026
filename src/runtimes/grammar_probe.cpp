/*
 * Finds out whether a Runtime takes a set of permission arguments by running it with them plus
 * --help, and keeps decisive verdicts in a JSON file. ProbeRuntimeGrammar answers at once when
 * there is nothing to pass, then looks in the cache, then starts the process and judges it by exit
 * code and by the rejection phrases in the table. Cache entries are keyed by kind, version and
 * argument hash; the executable's path is not part of the key. Saves take a process-wide mutex and
 * then a file lock, while loads take neither and rely on the cache being replaced by a rename.
 */
#include "runtimes/grammar_probe.h"


#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "runtimes/child_env.h"
#include "runtimes/console_decode.h"
#include "runtimes/own_auth.h"
#include "runtimes/progress_phrases.h"
#include "platform/file_lock.h"
#include "vocab/config_roots.h"
#include "runtimes/trim.h"

namespace runtimes {
namespace {

// The kind goes in exactly as passed, so "Claude" and "claude" have separate entries although
// GrammarFor treats them alike.
std::string CacheKey(std::string_view kind, std::string_view version, std::string_view hash) {
  return std::string(kind) + "|" + std::string(version) + "|" + std::string(hash);
}

// Serialises saves within this process; the file lock below does so
// between processes sharing the configuration root.
std::mutex& SaveMu() {
  // One mutex serves every cache path, so saves to different files also wait for one another.
  static std::mutex mu;
  return mu;
}

}  // namespace

// Kinds must be written in lower case here, because GrammarFor lower-cases only its input. Row
// order also decides which phrase is reported when an output contains several.
const std::vector<PermGrammar>& RuntimePermGrammars() {
  static const std::vector<PermGrammar> rows = {
      {"claude",
       "claude/allow-deny-tools@2.x",
       {"WRITE", "EXEC", "CREDENTIAL", "DANGEROUS"},
       {"--permission-mode", "--allowedTools", "--disallowedTools", "--add-dir", "--output-format",
        "--dangerously-skip-permissions"},
       {"is not matched by file permission checks", "permission deny rule",
        "unexpected argument '--disallowedtools'", "unknown option '--permission-mode'"}},
      {"codex",
       "codex/sandbox-mode+approval-policy@0.x",
       {"WRITE", "EXEC"},
       {"sandbox_mode", "approval_policy", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox"},
       {"approval_policy is invalid", "sandbox_mode is invalid", "unexpected argument '--ask-for-approval'"}},
      {"gemini",
       "gemini/approval-mode@0.x",
       {"WRITE"},
       {"--approval-mode", "--yolo"},
       {"invalid value for '--approval-mode'", "invalid approval mode"}},
      {"qwen",
       "qwen/approval-mode-combined@0.x",
       {"EXEC"},
       {"--approval-mode"},
       {"invalid value for '--approval-mode'", "invalid approval mode"}},
  };
  return rows;
}

// Flattened once, on first use. The probe compares an output with the phrases of all kinds, so a
// codex run that prints a claude phrase is still recognised.
const std::vector<std::string>& RuntimePrivateInvalidNeedles() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const auto& r : RuntimePermGrammars()) v.insert(v.end(), r.InvalidNeedles.begin(), r.InvalidNeedles.end());
    return v;
  }();
  return all;
}

std::optional<PermGrammar> GrammarFor(std::string_view kind) {
  const std::string k = base::ToLower(TrimWs(kind));
  for (const auto& r : RuntimePermGrammars()) {
    if (r.Kind == k) return r;
  }
  return std::nullopt;
}

// "why" and "spawn_failed" are written only when they carry something; GrammarProbeFromJson
// restores the same defaults for absent keys.
nlohmann::ordered_json GrammarProbeToJson(const GrammarProbe& g) {
  nlohmann::ordered_json j;
  j["kind"] = g.Kind;
  j["version"] = g.Version;
  j["grammar"] = g.Grammar;
  j["argv_hash"] = g.ArgvHash;
  j["ok"] = g.OK;
  if (!g.Why.empty()) j["why"] = g.Why;
  j["at"] = g.At;
  if (g.SpawnFailed) j["spawn_failed"] = true;
  return j;
}

// Absent keys take defaults, but a key of the wrong type, such as "ok": "yes", makes value()
// throw. That becomes none, which the probe treats as a cache miss.
std::optional<GrammarProbe> GrammarProbeFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    GrammarProbe g;
    g.Kind = j.value("kind", "");
    g.Version = j.value("version", "");
    g.Grammar = j.value("grammar", "");
    g.ArgvHash = j.value("argv_hash", "");
    g.OK = j.value("ok", false);
    g.Why = j.value("why", "");
    g.At = j.value("at", "");
    g.SpawnFailed = j.value("spawn_failed", false);
    return g;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string GrammarProbeArgvHash(const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The separator stands between arguments only: {"a", "b"} is hashed as three bytes, {"ab"} as
    // two.
    if (i) joined.push_back('\0');
    joined += args[i];
  }
  return base::Sha256Hex(joined).substr(0, 16);
}

std::string GrammarProbePath() {
  std::string root = vocab::MarrowBayConfigRoot();
  if (root.empty()) return {};
  return root + "/grammar_probe.json";
}

std::optional<GrammarProbe> LoadGrammarProbeAt(const std::string& path, std::string_view kind,
                                               std::string_view version, std::string_view hash) {
  if (path.empty()) return std::nullopt;
  auto text = platform::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find(CacheKey(kind, version, hash));
  if (it == doc->end()) return std::nullopt;
  return GrammarProbeFromJson(*it);
}

void SaveGrammarProbeAt(const std::string& path, const GrammarProbe& g) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(SaveMu());
  const auto slash = path.find_last_of('/');
  // The folder has to exist before the lock file can be created beside the cache. With slash at 0
  // the parent is the root folder and there is nothing to create.
  if (slash != std::string::npos && slash > 0 && platform::MkdirAll(path.substr(0, slash), 0700)) return;
  platform::FileLock fileLock(path + ".lock");
  if (fileLock.error()) return;
  // Reading again under the lock keeps entries that other writers added meanwhile. A missing or
  // malformed file leaves the empty object, so the new file then holds this verdict alone.
  base::Json doc = base::Json::object();
  if (auto text = platform::ReadFile(path); text.ok()) {
    auto parsed = base::ParseJson(*text);
    if (parsed.ok() && parsed->is_object()) doc = std::move(*parsed);
  }
  doc[CacheKey(g.Kind, g.Version, g.ArgvHash)] = GrammarProbeToJson(g);
  // A temporary file of this writer's own, then a rename over the cache.
  (void)platform::WriteFileAtomic(path, base::WriteJsonIndent(base::SortKeys(doc)), 0600);
}

std::optional<GrammarProbe> LoadGrammarProbe(std::string_view kind, std::string_view version,
                                             std::string_view hash) {
  return LoadGrammarProbeAt(GrammarProbePath(), kind, version, hash);
}

void SaveGrammarProbe(const GrammarProbe& g) { SaveGrammarProbeAt(GrammarProbePath(), g); }

GrammarProbe ProbeRuntimeGrammar(const platform::CancelToken& ctx, std::string_view kind, std::string_view executable,
                                 std::string_view version, const std::vector<std::string>& args,
                                 const GrammarProbeOptions& opts, const std::vector<std::string>& deniedNativeTools) {
  // The identifying fields are filled before the first return, so every verdict carries them, even
  // when nothing was run.
  GrammarProbe g;
  g.Kind = std::string(kind);
  g.Version = std::string(version);
  g.ArgvHash = GrammarProbeArgvHash(args);
  g.At = base::FormatRFC3339(base::Time::FromUnix(base::Time::NowUTC().unix_sec, 0));
  if (auto row = GrammarFor(kind)) g.Grammar = row->Name;

  const std::string exe = TrimWs(executable);
  // With no arguments there is nothing to refuse, so this counts as accepted; neither the cache
  // nor a process is touched.
  if (exe.empty() || args.empty()) {
    g.OK = true;
    g.Why = "没有权限参数要探（这一家原生一格都不表达）";
    return g;
  }
  // Worked out before the cache lookup because it is never stored and depends on
  // deniedNativeTools, which the key does not cover. A hit therefore gets the list of this call,
  // not of the one that saved it.
  g.UnknownPermTools = UnknownContractPermRuleTools(args, deniedNativeTools);

  // A cachePath set to the empty string turns caching off; an unset one means the default path.
  const std::string cache = opts.cachePath ? *opts.cachePath : GrammarProbePath();
  if (auto hit = LoadGrammarProbeAt(cache, g.Kind, g.Version, g.ArgvHash)) {
    hit->UnknownPermTools = std::move(g.UnknownPermTools);
    return *hit;
  }

  // The hash above was taken without --help, so it describes only the permission arguments.
  std::vector<std::string> full = args;
  full.push_back("--help");
  ProbeRun run = RunProbeCommand(ctx, opts.wrap, exe, full, opts.limit);
  // A process that never started says nothing about its arguments, so the verdict is left out of
  // the cache and the next call tries again.
  if (!run.startError.empty()) {
    g.OK = false;
    g.SpawnFailed = true;
    g.Why = "起不了这个 Runtime 的进程（不是参数不兼容）：" + run.startError;
    return g;
  }
  // Exit code 0 within the limit is acceptance whatever the output says; phrases are searched only
  // after a failure.
  if (!run.timedOut && run.exitCode == 0) {
    g.OK = true;
    SaveGrammarProbeAt(cache, g);
    return g;
  }
  const std::string decoded = DecodeConsoleOutput(run.output);
  const std::string lower = base::ToLower(decoded);
  const std::string status = run.exitCode >= 0 ? "exit status " + std::to_string(run.exitCode) : "signal: killed";
  std::string trimmed = TrimWs(decoded);
  // Trimming first means trailing blank lines do not count as the last line: "a\nb\n\n" gives "b".
  // Output without a line break is taken whole.
  std::string last = trimmed.substr(trimmed.find_last_of('\n') == std::string::npos ? 0 : trimmed.find_last_of('\n') + 1);
  g.OK = false;
  g.Why = "这一版不认我们下发的权限参数（exit " + status + "）：" + ClipProgress(TrimWs(last));
  // Both sides are lower-cased, so letter case does not matter. The first match replaces the
  // general reason and makes the verdict cacheable; without a match the general reason stands and
  // the next call runs the program again.
  for (const auto& needle : RuntimePrivateInvalidNeedles()) {
    if (lower.find(base::ToLower(needle)) != std::string::npos) {
      g.Why = "这一版不认我们下发的权限参数：" + needle;
      SaveGrammarProbeAt(cache, g);
      break;
    }
  }
  return g;
}

}  // namespace runtimes
