// Versioned skill contracts, the evidence behind each Runtime capability, and
// the registry that holds both. A registry is filled once and only read
// afterwards; it has no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "provision/records.h"

namespace workforce {

// Error kinds callers can test with Error::Is.
inline constexpr char kErrSkillVersionMissing[] = "skill_version_missing";
inline constexpr char kErrSkillAlreadyRegistered[] = "skill_already_registered";
inline constexpr char kErrNoSuchSkill[] = "no_such_skill";
inline constexpr char kErrEvidenceLevel[] = "evidence_level";
inline constexpr char kErrEvidenceSource[] = "evidence_source";
inline constexpr char kErrUnknownTool[] = "unknown_tool";

// An error whose text is `base`, ": " and `detail`, carrying `kind`.
base::Error KindError(std::string_view kind, std::string_view base, std::string_view detail);

using EnvironmentRequirement = provision::EnvironmentRequirement;

struct ArtifactContract {
  std::string Name;
  std::string Kind;
  bool Required = false;
  std::string Validator;
};

struct DeliveryContract {
  std::vector<std::string> RequiredArtifacts;
  std::vector<std::string> RequiredValidators;
  std::string MinEvidenceLevel;  // empty means "yes"
  bool HumanReview = false;
};

struct TestProfile {
  std::vector<std::string> RequiredSuites;
  bool RealDevice = false;
};

struct MigrationNote {
  std::string FromVersion;
  std::string ToVersion;
  std::string Note;
};

struct SkillDefinition {
  std::string SkillID;
  std::string Name;
  std::string Version;
  int SchemaVersion = 0;
  std::vector<std::string> EmployeeRoles;
  std::vector<std::string> Capabilities;
  bool Primary = false;
  std::vector<std::string> DomainCapabilities;
  std::vector<std::string> ContextRequirements;
  std::vector<std::string> ExecutionRequirements;
  std::vector<std::string> PermissionRequirements;
  std::vector<EnvironmentRequirement> EnvironmentRequirements;
  std::vector<ArtifactContract> ArtifactContracts;
  DeliveryContract Delivery;
  std::vector<std::string> ValidatorRequirements;
  TestProfile Tests;
  std::vector<std::string> GoldenScenarios;
  std::vector<MigrationNote> Migration;
  std::vector<std::string> Evidence;
  std::string ManifestPath;
  std::string Checksum;
  std::string Status;
  std::string UpdatedAt;

  base::Error Validate() const;
  // "<id>@<version>".
  std::string Ref() const;
};

// The five evidence levels, in their order.
inline constexpr char kEvidenceYes[] = "yes";
inline constexpr char kEvidenceNo[] = "no";
inline constexpr char kEvidenceUnenforceable[] = "unenforceable";
inline constexpr char kEvidenceAuthRequired[] = "auth-required";
inline constexpr char kEvidenceUnknown[] = "unknown";
bool EvidenceLevelValid(std::string_view level);
// Only "yes" is enough to start a task or count a delivery.
bool EvidenceSufficient(std::string_view level);

inline constexpr char kStatusActive[] = "ACTIVE";

struct CapabilityEvidence {
  std::string Capability;
  std::string EvidenceLevel;
  std::string EvidenceRef;
  std::string Why;
  base::Time VerifiedAt;  // zero when absent
  std::string SourceRevision;
  std::string BuildIdentity;
  std::vector<std::string> RuntimeCompatibility;
  std::string Validator;
  std::string Status;

  base::Error Validate() const;
};

base::Json ToJson(const SkillDefinition& d);
base::Json ToJson(const CapabilityEvidence& e);

class SkillRegistry {
 public:
  // Validates, refuses a contract whose environment requirements name a
  // tool the developer-tool registry does not know (it could be neither
  // probed nor installed), fills an empty status with ACTIVE, refuses a
  // second registration of the same id and version.
  base::Error Register(SkillDefinition def);
  // Validates, fills an empty status, replaces earlier evidence of the name.
  base::Error PutEvidence(CapabilityEvidence ev);
  // The stored evidence, or an "unknown" record saying nothing was verified.
  CapabilityEvidence EvidenceOf(const std::string& capability) const;
  // An empty version asks for the greatest one (plain byte order).
  base::Result<SkillDefinition> Lookup(const std::string& id, const std::string& version) const;
  // The greatest version of every skill, by id.
  std::vector<SkillDefinition> List() const;
  // Those of List whose roles contain `role` (letter case ignored).
  std::vector<SkillDefinition> ForEmployee(std::string_view role) const;

 private:
  std::map<std::string, std::map<std::string, SkillDefinition>> skills_;
  std::map<std::string, CapabilityEvidence> evidence_;
};

}  // namespace workforce
