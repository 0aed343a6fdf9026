/*
 * Checks, stores, finds and serializes skill contracts and capability evidence. Both enter the
 * registry only after their Validate succeeds; contracts are then kept by id and version, evidence
 * by capability name. Reading builds up in layers: Lookup picks a version, List calls it for each
 * id, and ForEmployee filters List. Readers get copies, so changing a result does not touch the
 * registry. Failures are returned as base::Error values, and an empty one means success.
 */
#include "workforce/skill.h"

#include <algorithm>

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "provision/registry.h"
#include "workforce/text.h"

namespace workforce {

// The kind travels beside the text, so callers can test it while the wording stays free to change.
// A missing version on dev.fix gives the text "zovadu1: skill 必须有版本号: dev.fix" with the kind
// skill_version_missing.
base::Error KindError(std::string_view kind, std::string_view base, std::string_view detail) {
  std::string msg(base);
  msg += ": ";
  msg += detail;
  return base::Error::New(std::move(msg), std::string(kind));
}

// Stops at the first failure. The id is checked first because the later messages quote it. Blank
// text counts as empty, but nothing is trimmed in place: the id and version are stored as given.
base::Error SkillDefinition::Validate() const {
  if (TrimSpace(SkillID).empty()) return base::Error::New("zovadu1: skill_id 不能为空");
  if (TrimSpace(Version).empty()) {
    return KindError(kErrSkillVersionMissing, "zovadu1: skill 必须有版本号", SkillID);
  }
  if (EmployeeRoles.empty()) {
    return base::Error::New("zovadu1: " + SkillID + " 没有声明 employee_roles —— 技能必须属于某个角色");
  }
  // Either one is enough: an artifact that must exist, or a person who looks at the result. With
  // neither, nothing could decide whether the work was delivered.
  if (Delivery.RequiredArtifacts.empty() && !Delivery.HumanReview) {
    return base::Error::New("zovadu1: " + SkillID +
                            " 的 delivery_contract 既没有必需产物也不要求人工过目 —— 无法判定交付");
  }
  return {};
}

std::string SkillDefinition::Ref() const { return SkillID + "@" + Version; }

// The match is exact, so "Yes" is refused. A new level must be added here as well as to the
// constants, or its evidence cannot be stored.
bool EvidenceLevelValid(std::string_view level) {
  return level == kEvidenceYes || level == kEvidenceNo || level == kEvidenceUnenforceable ||
         level == kEvidenceAuthRequired || level == kEvidenceUnknown;
}

bool EvidenceSufficient(std::string_view level) { return level == kEvidenceYes; }

base::Error CapabilityEvidence::Validate() const {
  if (TrimSpace(Capability).empty()) return base::Error::New("zovadu1: 能力证据缺 capability");
  if (!EvidenceLevelValid(EvidenceLevel)) {
    return KindError(kErrEvidenceLevel, "zovadu1: evidence_level 不在五档词表里", base::Quote(EvidenceLevel));
  }
  // "unknown" claims nothing and needs no source. The other levels, "no" included, must carry a
  // reference or a reason, and one of the two suffices.
  if (EvidenceLevel != kEvidenceUnknown && TrimSpace(EvidenceRef).empty() && TrimSpace(Why).empty()) {
    return KindError(kErrEvidenceSource, "zovadu1: 能力证据必须带出处（evidence_ref 或 why）",
                     Capability + "=" + EvidenceLevel);
  }
  return {};
}

namespace {

base::Json ArtifactJson(const ArtifactContract& a) {
  base::JsonOut out;
  out.Str("name", a.Name);
  out.Str("kind", a.Kind);
  out.Bool("required", a.Required);
  out.Str("validator", a.Validator, true);
  return out.take();
}

base::Json DeliveryJson(const DeliveryContract& d) {
  base::JsonOut out;
  out.StrList("required_artifacts", d.RequiredArtifacts);
  out.StrList("required_validators", d.RequiredValidators, true);
  out.Str("min_evidence_level", d.MinEvidenceLevel, true);
  out.Bool("human_review", d.HumanReview, true);
  return out.take();
}

base::Json TestProfileJson(const TestProfile& t) {
  base::JsonOut out;
  out.StrList("required_suites", t.RequiredSuites, true);
  out.Bool("real_device", t.RealDevice, true);
  return out.take();
}

base::Json MigrationJson(const MigrationNote& m) {
  base::JsonOut out;
  out.Str("from_version", m.FromVersion);
  out.Str("to_version", m.ToVersion);
  out.Str("note", m.Note);
  return out.take();
}

}  // namespace

// Fields are listed by hand, so a new member stays out of the JSON until it is added here. Some
// keys differ from the member names: Delivery becomes delivery_contract and Tests becomes
// test_profile.
base::Json ToJson(const SkillDefinition& d) {
  base::JsonOut out;
  out.Str("skill_id", d.SkillID);
  out.Str("name", d.Name);
  out.Str("version", d.Version);
  out.Int("schema_version", d.SchemaVersion);
  out.StrList("employee_roles", d.EmployeeRoles);
  out.StrList("capabilities", d.Capabilities);
  out.Bool("primary", d.Primary, true);
  out.StrList("domain_capabilities", d.DomainCapabilities, true);
  out.StrList("context_requirements", d.ContextRequirements);
  out.StrList("execution_requirements", d.ExecutionRequirements);
  out.StrList("permission_requirements", d.PermissionRequirements);
  out.List("environment_requirements", d.EnvironmentRequirements, provision::EnvironmentRequirementToJson, true);
  out.List("artifact_contracts", d.ArtifactContracts, ArtifactJson);
  out.Raw("delivery_contract", DeliveryJson(d.Delivery));
  out.StrList("validator_requirements", d.ValidatorRequirements);
  out.Raw("test_profile", TestProfileJson(d.Tests));
  out.StrList("golden_scenarios", d.GoldenScenarios);
  out.List("migration", d.Migration, MigrationJson, true);
  out.StrList("evidence", d.Evidence, true);
  out.Str("manifest_path", d.ManifestPath, true);
  out.Str("checksum", d.Checksum, true);
  out.Str("status", d.Status);
  out.Str("updated_at", d.UpdatedAt, true);
  return out.take();
}

base::Json ToJson(const CapabilityEvidence& e) {
  base::JsonOut out;
  out.Str("capability", e.Capability);
  out.Str("evidence_level", e.EvidenceLevel);
  out.Str("evidence_ref", e.EvidenceRef);
  out.Str("why", e.Why);
  out.Time("verified_at", e.VerifiedAt, true);
  out.Str("source_revision", e.SourceRevision, true);
  out.Str("build_identity", e.BuildIdentity, true);
  out.StrList("runtime_compatibility", e.RuntimeCompatibility, true);
  out.Str("validator", e.Validator, true);
  out.Str("status", e.Status);
  return out.take();
}

// Every refusal comes before the insertion, so a failed call leaves the stored contracts as they
// were.
base::Error SkillRegistry::Register(SkillDefinition def) {
  if (base::Error err = def.Validate()) return err;
  for (const auto& need : def.EnvironmentRequirements) {
    if (provision::EnvRegistry().count(need.Name) == 0) {
      return KindError(kErrUnknownTool, "zovadu1: 技能的 environment_requirements 点名了工具登记表里没有的工具",
                       def.Ref() + " → " + base::Quote(need.Name) + "（探测不了，也装不了）");
    }
  }
  // Only an empty status is filled in; a given one is kept without a check.
  if (def.Status.empty()) def.Status = kStatusActive;
  // This creates the inner map for a new id. A duplicate can only be found in a map that already
  // has entries, so the refusal below leaves no empty map behind.
  auto& versions = skills_[def.SkillID];
  if (versions.count(def.Version) != 0) {
    return KindError(kErrSkillAlreadyRegistered, "zovadu1: 同一个 skill_id@version 已经注册过了", def.Ref());
  }
  // The key gets its own copy because def is moved into the map by the same call.
  std::string version = def.Version;
  versions.emplace(std::move(version), std::move(def));
  return {};
}

// The newest record replaces the old one whole, without merging or comparing levels: an "unknown"
// stored later displaces a "yes".
base::Error SkillRegistry::PutEvidence(CapabilityEvidence ev) {
  if (base::Error err = ev.Validate()) return err;
  if (ev.Status.empty()) ev.Status = kStatusActive;
  // Copied first, since ev is moved from in the assignment.
  std::string name = ev.Capability;
  evidence_[name] = std::move(ev);
  return {};
}

// The fallback is built for the caller and not stored. Callers need no separate case for a missing
// record, because "unknown" already fails EvidenceSufficient.
CapabilityEvidence SkillRegistry::EvidenceOf(const std::string& capability) const {
  auto it = evidence_.find(capability);
  if (it != evidence_.end()) return it->second;
  CapabilityEvidence e;
  e.Capability = capability;
  e.EvidenceLevel = kEvidenceUnknown;
  e.Status = kStatusActive;
  e.Why = "Registry 里没有这条能力的任何证据 —— 没验过，不是做不到";
  return e;
}

// Versions compare as text, not as numbers: with 1.9.0 and 1.10.0 registered, an empty version
// returns 1.9.0, as '9' sorts after '1'.
base::Result<SkillDefinition> SkillRegistry::Lookup(const std::string& id, const std::string& version) const {
  static constexpr char kNoSkill[] = "zovadu1: 没有这个 skill";
  auto it = skills_.find(id);
  // The emptiness test also protects rbegin() below, which needs at least one entry.
  if (it == skills_.end() || it->second.empty()) return KindError(kErrNoSuchSkill, kNoSkill, id);
  if (!version.empty()) {
    auto v = it->second.find(version);
    if (v == it->second.end()) return KindError(kErrNoSuchSkill, kNoSkill, id + "@" + version);
    return v->second;
  }
  // The map is ordered by bytes: its last entry is the greatest version.
  return it->second.rbegin()->second;
}

std::vector<SkillDefinition> SkillRegistry::List() const {
  std::vector<SkillDefinition> out;
  for (const auto& [id, versions] : skills_) {
    // Going through Lookup keeps the rule for the greatest version in one place.
    auto def = Lookup(id, "");
    if (def.ok()) out.push_back(std::move(def).value());
  }
  return out;
}

// Only the roles of the greatest version count. If 1.0.0 lists a role and 2.0.0 drops it, the
// skill is no longer returned for that role.
std::vector<SkillDefinition> SkillRegistry::ForEmployee(std::string_view role) const {
  std::vector<SkillDefinition> out;
  for (auto& def : List()) {
    bool match = std::any_of(def.EmployeeRoles.begin(), def.EmployeeRoles.end(),
                             [&](const std::string& r) { return base::EqualFold(r, role); });
    // List returned a temporary that lives until the loop ends, so its elements can be moved out
    // instead of copied.
    if (match) out.push_back(std::move(def));
  }
  return out;
}

}  // namespace workforce
