/*
 * Classifies tool states, converts status and requirement records to JSON and back, compares
 * planned install steps and picks the marker for an install outcome. The writers emit keys in call
 * order, and a string whose third argument is true is left out when empty. The matching readers
 * use the same key names and report trouble once, through the error taken at the end.
 */
#include "provision/records.h"

#include "base/json_record.h"

namespace provision {

bool Usable(std::string_view state) {
  return state == kEnvReady || state == kEnvAvailableManagedRuntime || state == kEnvAvailableContainer ||
         state == kEnvAvailableRemote;
}

bool AutoFixable(std::string_view state) { return state == kEnvBootstrappableUserspace; }

base::Json EnvStatusToJson(const EnvStatus& s) {
  base::JsonOut out;
  out.Str("name", s.Name);
  out.Bool("installed", s.Installed);
  out.Str("version", s.Version, true);
  out.Str("binary_path", s.BinaryPath, true);
  out.Bool("satisfied", s.Satisfied);
  out.Str("state", s.State);
  out.Str("source", s.Source, true);
  out.Str("container_name", s.ContainerName, true);
  out.Str("why", s.Why, true);
  return out.take();
}

base::Error EnvStatusFromJson(const base::Json& j, EnvStatus* out) {
  base::JsonIn in(j, "EnvStatus");
  in.Str("name", &out->Name);
  in.Bool("installed", &out->Installed);
  in.Str("version", &out->Version);
  in.Str("binary_path", &out->BinaryPath);
  in.Bool("satisfied", &out->Satisfied);
  in.Str("state", &out->State);
  in.Str("source", &out->Source);
  in.Str("container_name", &out->ContainerName);
  in.Str("why", &out->Why);
  return in.error();
}

base::Json EnvironmentRequirementToJson(const EnvironmentRequirement& r) {
  base::JsonOut out;
  out.Str("name", r.Name);
  out.Str("min_version", r.MinVersion, true);
  out.Bool("required", r.Required);
  out.Str("bootstrap_hint", r.BootstrapHint, true);
  out.Str("scope", r.Scope, true);
  return out.take();
}

base::Error EnvironmentRequirementFromJson(const base::Json& j, EnvironmentRequirement* out) {
  base::JsonIn in(j, "EnvironmentRequirement");
  in.Str("name", &out->Name);
  in.Str("min_version", &out->MinVersion);
  in.Bool("required", &out->Required);
  in.Str("bootstrap_hint", &out->BootstrapHint);
  in.Str("scope", &out->Scope);
  return in.error();
}

// Compares all seven fields. A field added to InstallAction must be added here too, or two
// differing steps would count as equal.
bool operator==(const InstallAction& a, const InstallAction& b) {
  return a.Tool == b.Tool && a.Method == b.Method && a.Command == b.Command && a.Network == b.Network &&
         a.Level == b.Level && a.ReplaceBroken == b.ReplaceBroken && a.BrokenWhy == b.BrokenWhy;
}

std::string ResultMarker(const BootstrapResult& r) {
  // The order of the tests matters: an unverified install carries Err as well, so testing Err
  // first would show ✗ in place of ⚠.
  if (r.Unverified) return "⚠";
  if (r.Success) return "✓";
  if (r.SkippedSystem) return "⏸";
  if (r.Err) return "✗";
  return "ⓘ";
}

}  // namespace provision
