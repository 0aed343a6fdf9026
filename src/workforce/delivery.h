// Judging a finished run against its skill's delivery contract: validators
// answer single facts (PASS, FAIL or UNVERIFIED), the delivery verdict
// combines them with the plan, the upstream state and a person's approval.
// A verdict that cannot be established never reads as a pass.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workforce/resolver.h"
#include "workforce/skill.h"

namespace workforce {

inline constexpr char kPass[] = "PASS";
inline constexpr char kFail[] = "FAIL";
inline constexpr char kUnverified[] = "UNVERIFIED";

inline constexpr char kErrValidatorRegistered[] = "validator_registered";

// What validators judge. Absent lists (nullopt) differ from empty ones: the
// device supplied no artifact list at all.
struct ValidationInput {
  std::string TaskID;
  std::string CommandStatus;
  std::optional<bool> FilesTouched;
  std::optional<std::vector<std::string>> Artifacts;
  std::optional<std::vector<std::string>> ArtifactKinds;
  std::string Summary;
  std::string TestReport;  // body of the delivered report, when carried up
};

struct ValidationResult {
  std::string Validator;
  std::string Status;
  std::string Why;
};
base::Json ToJson(const ValidationResult& r);

class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::string ID() const = 0;
  virtual ValidationResult Validate(const ValidationInput& in) const = 0;
};

// The validator implementations, each under the id it is registered with.
std::unique_ptr<Validator> CommandSucceeded(std::string id);
std::unique_ptr<Validator> FilesActuallyChanged(std::string id);
std::unique_ptr<Validator> ArtifactExists(std::string id, std::string want);
std::unique_ptr<Validator> ContentPresent(std::string id, int min_runes);
std::unique_ptr<Validator> NoPlaceholder(std::string id);

class ValidatorRegistry {
 public:
  base::Error Register(std::unique_ptr<Validator> v);
  std::map<std::string, bool> Available() const;
  // Results sorted by validator id; the bool is true when every one passed.
  // An unregistered id gives UNVERIFIED.
  std::pair<std::vector<ValidationResult>, bool> Run(const std::vector<std::string>& ids,
                                                     const ValidationInput& in) const;

 private:
  std::map<std::string, std::unique_ptr<Validator>> by_id_;
};

// build_check, test_check, diff_exists, report_exists, content_present,
// no_placeholder.
ValidatorRegistry DefaultValidatorRegistry();

inline constexpr char kDeliveryBlocked[] = "BLOCKED";
inline constexpr char kDeliveryWaitingDependency[] = "WAITING_DEPENDENCY";
inline constexpr char kDeliveryValidating[] = "VALIDATING";
inline constexpr char kDeliveryRevising[] = "REVISING";
inline constexpr char kDeliveryWaitingApproval[] = "WAITING_APPROVAL";
inline constexpr char kDelivered[] = "DELIVERED";

struct DeliveryInput {
  DeliveryContract Contract;
  ResolvedSkillPlan Plan;
  std::vector<ValidationResult> Results;
  ValidationInput Validation;
  bool DependenciesDone = false;
  bool Approved = false;
};

struct DeliveryVerdict {
  std::string State;
  std::vector<std::string> Missing;
  std::string Reason;
};
DeliveryVerdict Deliverable(const DeliveryInput& in);

// What the executor observed in one finished run.
struct RunDeliveryFacts {
  std::string CommandStatus;
  std::optional<bool> FilesTouched;
  std::string Summary;
  bool HasArtifactList = false;
  std::vector<std::string> Artifacts;
  std::vector<std::string> ArtifactKinds;
  int VerifyFinished = 0;
  int VerifyPassed = 0;
  std::string VerifyFailure;
  bool FileDeliveryIntent = false;
  bool DeliveredEarlier = false;
  bool ExecIntent = false;
  bool ExecVerifiedEarlier = false;
  bool ExecObserved = false;
};
DeliveryInput RunDeliveryInput(const RunDeliveryFacts& f);

}  // namespace workforce
