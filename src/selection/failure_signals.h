// Reading why a Runtime run ended badly: the evidence text of a run, the
// detectors of rate limits, used-up quota, workspace-trust refusals,
// missing logins and provider outages, the structural refusals (a Runtime
// that will refuse every run on this machine), and the switch class of a
// failure. Pure functions of their texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/adapter.h"

namespace selection {

// The evidence of a run: the prior failure text, standard error, and the
// error lines of the Runtime's JSON stream (with the HTTP status the
// provider answered); empty when the executor itself stopped the run.
std::string RuntimeEvidenceOf(std::string_view prior, std::string_view stderrText, std::string_view stdoutText,
                              bool stoppedByExecutor);

struct RateLimitHit {
  bool hit = false;
  std::string evidence;  // the line, clipped, with the reset time when the stream gave one
  std::string source;    // "stream_event:<status>", "api_error_status:429", "phrase:<phrase>", ...
};
RateLimitHit DetectRateLimit(std::string_view text);

// The line naming a used-up quota (clipped), when the text has one.
std::optional<std::string> IsQuotaExhausted(std::string_view text);
bool IsWorkspaceTrustError(std::string_view text);
bool IsAuthRequiredError(std::string_view text);
// A provider outage: the fixed phrases, an HTTP status 502 or 503 where the
// text says it is a status, and "upstream" where it fails.
bool IsProviderUnavailableError(std::string_view text);

// The built-in rows, then the rows the registered Runtime adapters declare.
std::vector<runtimes::StructuralRefusal> StructuralRefusalList();
std::vector<runtimes::StructuralRefusal> DeclaredStructuralRefusals();
// The explanation of the first structural refusal the text shows.
std::optional<std::string> StructuralRefusalOf(std::string_view text);

// quota_exhausted, rate_limit, workspace_trust, auth_required,
// provider_unavailable, process_failure_structural, process_failure,
// runtime_spawn_failed; empty when none applies.
std::string ClassifyRuntimeSwitch(std::string_view text);

// The first line holding the lower-case phrase, trimmed and clipped; the
// whole text trimmed and clipped when no line holds it.
std::string FirstLineContaining(std::string_view text, std::string_view phrase);
// More than 300 bytes: the first 300 (never splitting a character) and "…".
std::string RlClip(std::string_view text);

}  // namespace selection
