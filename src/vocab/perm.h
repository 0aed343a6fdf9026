// Permission tiers, the capabilities a decision is expressed in, command
// classes as words, and the decision record every permission check returns.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// A word-valued type: a string with its own identity so that tiers,
// capabilities and classes do not mix by accident. Any text is accepted;
// unknown values behave as each type's functions say.
template <class Tag>
class Word {
 public:
  Word() = default;
  Word(std::string v) : v_(std::move(v)) {}          // NOLINT: implicit by design
  Word(std::string_view v) : v_(v) {}                // NOLINT
  Word(const char* v) : v_(v) {}                     // NOLINT
  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  friend bool operator==(const Word& a, const Word& b) = default;
  friend auto operator<=>(const Word& a, const Word& b) = default;

 private:
  std::string v_;
};

// One of the seven permission tiers.
class PermKey : public Word<struct PermKeyTag> {
 public:
  using Word::Word;
  // The user's label; any other value comes back unchanged.
  std::string Label() const;
  // Exactly one of the seven values (case-sensitive).
  bool Valid() const;
  bool Dangerous() const;  // the danger tier only
};

namespace tier {
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kExec = "exec";
inline constexpr std::string_view kWeb = "web";
inline constexpr std::string_view kPush = "push";
inline constexpr std::string_view kSysops = "sysops";
inline constexpr std::string_view kDanger = "danger";
}  // namespace tier

// Granted tiers: a tier counts only when it maps to true.
using GrantedTiers = std::map<std::string, bool, std::less<>>;
bool IsGranted(const GrantedTiers& granted, std::string_view tier);

// The seven tiers in their one display and comparison order (a fresh list).
std::vector<PermKey> AllPermKeys();
// Position in AllPermKeys(); -1 for anything else.
int PermRank(std::string_view tier);

// What a decision amounts to, in upper case.
class Capability : public Word<struct CapabilityTag> {
 public:
  using Word::Word;
};

namespace cap {
inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kWrite = "WRITE";
inline constexpr std::string_view kExec = "EXEC";
inline constexpr std::string_view kNetwork = "NETWORK";
inline constexpr std::string_view kPush = "PUSH";
inline constexpr std::string_view kSysops = "SYSOPS";
inline constexpr std::string_view kDangerous = "DANGEROUS";
inline constexpr std::string_view kCredential = "CREDENTIAL";
}  // namespace cap

// The tier that grants a capability; empty for CREDENTIAL and unknown values.
PermKey TierOf(std::string_view capability);
// "读取 / 导出凭据" for CREDENTIAL, the tier's label where there is a tier,
// else the capability text itself.
std::string CapabilityLabel(std::string_view capability);

// The class the command classifier gives one command line.
class CommandClass : public Word<struct CommandClassTag> {
 public:
  using Word::Word;
  // The tier the class needs; exec for unknown and any other text.
  PermKey NeededPermission() const;
  std::string Label() const;
};

namespace cls {
inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kFileWrite = "file_write";
inline constexpr std::string_view kBuildTest = "build_test";
inline constexpr std::string_view kPackageInstall = "package_install";
inline constexpr std::string_view kArtifactGeneration = "artifact_generation";
inline constexpr std::string_view kNetworkRead = "network_read";
inline constexpr std::string_view kNetworkAccess = "network_access";
inline constexpr std::string_view kDestructive = "destructive";
inline constexpr std::string_view kCredentialAccess = "credential_access";
inline constexpr std::string_view kSystemModification = "system_modification";
inline constexpr std::string_view kSysops = "sysops";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace cls

// The capability a command class amounts to (EXEC for unknown and others).
Capability ClassCapability(std::string_view command_class);

// Severity of a tier as the classifier compares classes: read 0, write 1,
// web 2, exec 3, push 4, sysops 5, danger 6, 3 for anything else.
int TierRank(std::string_view tier);
// TierRank of the class's needed tier.
int ClassRank(std::string_view command_class);

namespace verdict {
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kNeedGrant = "need_grant";
inline constexpr std::string_view kNeverGranted = "never_granted";
}  // namespace verdict

// The answer of every permission decision.
struct Decision {
  std::string verdict;         // allow / need_grant / never_granted
  Capability capability;       // empty where a decision names none
  PermKey tier;                // empty where none applies
  CommandClass command_class;  // empty for path decisions
  std::string subject;         // what was judged
  std::string why;             // one sentence for the user
  bool scope_violation = false;

  bool Allowed() const { return verdict == verdict::kAllow; }
};

// A short stable name of a grant set: 16 lower-case hex digits.
std::string PermFingerprint(const GrantedTiers& granted);

}  // namespace vocab
