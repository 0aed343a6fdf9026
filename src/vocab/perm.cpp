/*
 * Maps command classes, capabilities and tiers onto each other through constant tables searched in
 * order. A class leads to its row in kClasses, which gives the tier it needs, its capability and
 * its label; granted tiers are looked up or hashed separately. Two orders exist side by side:
 * PermRank follows kTiers for display, TierRank gives severity.
 */
#include "vocab/perm.h"

#include <algorithm>
#include <array>

#include "base/hash.h"

namespace vocab {
namespace {

struct TierRow {
  std::string_view key;
  std::string_view label;
};
// Row order is what AllPermKeys returns and PermRank counts, so moving a row changes both.
constexpr std::array<TierRow, 7> kTiers{{
    {tier::kRead, "读文件"},
    {tier::kWrite, "写入文件"},
    {tier::kExec, "执行脚本 / 命令"},
    {tier::kWeb, "访问互联网"},
    {tier::kPush, "推送到远端"},
    {tier::kSysops, "管理本机服务与部署"},
    {tier::kDanger, "删除 / 迁移数据"},
}};

struct CapRow {
  std::string_view cap;
  std::string_view tier;
};
constexpr std::array<CapRow, 7> kCapabilityTiers{{
    {cap::kRead, tier::kRead},
    {cap::kWrite, tier::kWrite},
    {cap::kExec, tier::kExec},
    {cap::kNetwork, tier::kWeb},
    {cap::kPush, tier::kPush},
    {cap::kSysops, tier::kSysops},
    {cap::kDangerous, tier::kDanger},
}};

struct ClassRow {
  std::string_view cls;
  std::string_view tier;
  std::string_view capability;
  std::string_view label;
};
// The unknown row must stay last, since ClassRowOf falls back to the final element for any class
// it does not find.
constexpr std::array<ClassRow, 12> kClasses{{
    {cls::kReadOnly, tier::kRead, cap::kRead, "只读"},
    {cls::kFileWrite, tier::kWrite, cap::kWrite, "写文件"},
    {cls::kBuildTest, tier::kExec, cap::kExec, "构建 / 测试"},
    {cls::kPackageInstall, tier::kExec, cap::kExec, "安装依赖"},
    {cls::kArtifactGeneration, tier::kExec, cap::kExec, "生成产物"},
    {cls::kNetworkRead, tier::kWeb, cap::kNetwork, "联网读取"},
    {cls::kNetworkAccess, tier::kPush, cap::kPush, "推送到远端"},
    {cls::kDestructive, tier::kDanger, cap::kDangerous, "破坏性操作"},
    {cls::kCredentialAccess, tier::kDanger, cap::kCredential, "访问凭据"},
    {cls::kSystemModification, tier::kDanger, cap::kDangerous, "修改系统"},
    {cls::kSysops, tier::kSysops, cap::kSysops, "系统运维"},
    {cls::kUnknown, tier::kExec, cap::kExec, "认不出来的命令"},
}};

const ClassRow& ClassRowOf(std::string_view c) {
  for (const auto& r : kClasses) {
    if (r.cls == c) return r;
  }
  return kClasses.back();  // unknown
}

}  // namespace

std::string PermKey::Label() const {
  for (const auto& r : kTiers) {
    if (r.key == str()) return std::string(r.label);
  }
  return str();
}

bool PermKey::Valid() const { return PermRank(str()) >= 0; }

bool PermKey::Dangerous() const { return str() == tier::kDanger; }

// A tier stored as false counts the same as one that is absent.
bool IsGranted(const GrantedTiers& granted, std::string_view tier) {
  auto it = granted.find(tier);
  return it != granted.end() && it->second;
}

std::vector<PermKey> AllPermKeys() {
  std::vector<PermKey> out;
  out.reserve(kTiers.size());
  for (const auto& r : kTiers) out.emplace_back(r.key);
  return out;
}

int PermRank(std::string_view t) {
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (kTiers[i].key == t) return static_cast<int>(i);
  }
  return -1;
}

// CREDENTIAL has no row, so it gives an empty key, although the credential_access class itself
// needs the danger tier.
PermKey TierOf(std::string_view capability) {
  for (const auto& r : kCapabilityTiers) {
    if (r.cap == capability) return PermKey(r.tier);
  }
  return PermKey();
}

std::string CapabilityLabel(std::string_view capability) {
  if (capability == cap::kCredential) return "读取 / 导出凭据";
  PermKey t = TierOf(capability);
  if (!t.empty()) return t.Label();
  return std::string(capability);
}

PermKey CommandClass::NeededPermission() const { return PermKey(ClassRowOf(str()).tier); }

std::string CommandClass::Label() const { return std::string(ClassRowOf(str()).label); }

Capability ClassCapability(std::string_view command_class) {
  return Capability(ClassRowOf(command_class).capability);
}

// Differs from PermRank, which puts exec at 2 and web at 3; here web is 2 and exec 3. Unlisted
// text ranks as exec, not -1, in line with the unknown class.
int TierRank(std::string_view t) {
  if (t == tier::kRead) return 0;
  if (t == tier::kWrite) return 1;
  if (t == tier::kWeb) return 2;
  if (t == tier::kExec) return 3;
  if (t == tier::kPush) return 4;
  if (t == tier::kSysops) return 5;
  if (t == tier::kDanger) return 6;
  return 3;
}

int ClassRank(std::string_view command_class) { return TierRank(ClassRowOf(command_class).tier); }

// Only tiers mapped to true enter the text: read and exec true with web false hashes
// "mb-perm-v1|exec,read", the same as if web were missing. Changing the prefix, separator or order
// changes the fingerprints of existing grant sets.
std::string PermFingerprint(const GrantedTiers& granted) {
  std::vector<std::string_view> on;
  for (const auto& [k, v] : granted) {
    if (v) on.push_back(k);
  }
  std::sort(on.begin(), on.end());
  std::string text = "mb-perm-v1|";
  for (std::size_t i = 0; i < on.size(); ++i) {
    if (i) text += ',';
    text += on[i];
  }
  return base::Sha256Hex(text).substr(0, 16);
}

}  // namespace vocab
