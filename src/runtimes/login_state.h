// Whether a Runtime on this machine is logged in or has credentials, learned
// from cheap local evidence only (environment variables, files, top-level
// JSON keys, settings folders and at most one local status subcommand).
// Credential values are never read: only their presence counts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

// What a Runtime needs before it can work: "login", "credentials" or "".
using AuthNeed = std::string;

// Verdicts: "ok", "login_required", "credentials_required", "unknown",
// "not_applicable".
using AuthState = std::string;

// The quota-free health command of a Runtime (see health.h).
struct HealthTest {
  std::vector<std::string> Cmd{};
  std::vector<std::string> OK{};
  std::vector<std::string> AuthFail{};
  std::vector<std::string> ProviderFail{};
  std::string Proves{};
  bool AskAuthWhenSilent = false;
  std::string UnknownWhy{};
  std::string Unprobeable{};
  bool CostsQuota = false;
};

// The declared login evidence of one Runtime kind.
struct AuthProbe {
  AuthNeed Need{};
  std::vector<std::string> Env{};
  // "~/path" is expanded; "path:key" means the JSON file has that top-level key.
  std::vector<std::string> Files{};
  std::vector<std::string> ConfigDirs{};
  HealthTest Health{};
  std::vector<std::string> FilesMeanUnknown{};
  std::vector<std::string> Cmd{};
  std::vector<std::string> OK{};
  std::vector<std::string> Missing{};
  std::vector<std::string> Login{};
  std::string LoginNote{};
  AuthState Fallback{};
  std::string FallbackWhy{};
  std::string Hint{};
};

struct AuthReport {
  AuthState State;
  std::string Source;
  // The verdict rests on what the Runtime itself may have written (a file
  // in its own folders, its own status command): Source says so.
  bool RuntimeWritable = false;
  std::string Hint;
  std::string Probe;
  std::vector<std::string> Login;
  std::string LoginNote;
};

// Where a variable was found: ("process" | "user_env" | "machine_env", value)
// or two empty texts. Replaceable for tests and for the Windows registry
// lookup; the default reads this process's environment and then the
// user's and machine's lasting environment where the system keeps one.
struct EnvLookupResult {
  std::string value;
  std::string where;
};
using EnvLookupFn = std::function<EnvLookupResult(std::string_view name)>;
EnvLookupResult PlatformEnvLookup(std::string_view name);

// Options of one probe; apart from the wrap, the defaults serve production.
struct ProbeEnv {
  EnvLookupFn lookup;   // empty: PlatformEnvLookup
  std::string home;     // empty: the user's home folder
  // The child's environment before scrubbing; none: this process's.
  std::optional<std::vector<std::string>> childEnv;
  ProbeWrap wrap;  // how the status command starts (probe_wrap.h)
};

// The verdict without Hint, Login and LoginNote; an "ok" that rests on
// what the Runtime may have written says so in Source.
AuthReport ProbeAuthState(const platform::CancelToken& ctx, std::string_view bin, bool installed,
                          const AuthProbe& p, const ProbeEnv& env = {});
// ProbeAuthState, plus Login and LoginNote copied from the declaration when
// the state is neither "ok" nor "not_applicable".
AuthReport ProbeAuth(const platform::CancelToken& ctx, std::string_view bin, bool installed, const AuthProbe& p,
                     const ProbeEnv& env = {});

bool IsZeroAuthProbe(const AuthProbe& p);
// The JSON file's top-level object has `key` (values are skipped unread).
bool JsonTopLevelKeyExists(const std::string& path, std::string_view key);
// "~/x" onto `home` (the user's home folder when empty); unchanged when the
// home folder is unknown or the path does not start with "~/".
std::string ExpandHomeOne(std::string_view path, std::string_view home = {});
// First credential-like top-level key with a non-empty value in the .json
// files of a folder (name order): (true, sentence) or (false, "").
std::pair<bool, std::string> ScanConfigDirForCredential(std::string_view dir, std::string_view home = {});
bool IsCredentialHintKey(std::string_view lowerKey);

// 「needle」, cut to 48 code points with "…" before the closing bracket.
std::string QuoteNeedle(std::string_view needle);

// The declarations of the built-in kinds; all-empty for acp, mcp and any
// unknown kind.
AuthProbe BuiltinAuthProbe(std::string_view kind);

}  // namespace runtimes
