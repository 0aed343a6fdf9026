/*
 * Works out, without calling Windows, what an AppContainer run needs: a profile name derived from
 * the plan, the capabilities and their SID texts, and the access entries for one rule. The name is
 * a hash, so equal plans reuse a profile and a changed grant leads to another.
 * ResolveAppContainerSid takes the system calls as functions, and HresultError gives their
 * failures a kind that tells an existing profile from other errors.
 */
#include "enforce/app_container.h"

#include <algorithm>
#include <cstdio>

#include "base/hash.h"
#include "vocab/text_util.h"

namespace enforce {

std::string AppContainerProfileName(const SandboxPlan& plan) {
  base::Sha256 h;
  h.Update(plan.Workspace);
  // The explicit length matters: a string_view made from the bare literal "\0" would be empty and
  // add nothing to the hash.
  h.Update(std::string_view("\0", 1));
  // Names and order are part of the hash input; changing either gives existing runs new profile
  // names.
  for (const char* tier : {"read", "write", "exec", "web", "push", "danger"}) {
    h.Update(tier);
    h.Update(vocab::IsGranted(plan.Granted, tier) ? std::string_view("\x01", 1) : std::string_view("\0", 1));
  }
  h.Update(std::string_view("\0", 1));
  h.Update(vocab::text::AsciiLower(vocab::text::TrimSpace(plan.RuntimeKind)));
  // The system folders a sysops run is let into are granted to its
  // profile: a run without them gets another profile, so those entries do
  // not carry over to it. Runs without sysops keep their name.
  if (vocab::IsGranted(plan.Granted, "sysops") || !plan.SystemTargets.empty()) {
    std::vector<std::string> targets;
    for (const auto& t : plan.SystemTargets) targets.push_back(AcKeyPath(platform::Os::kWindows, t));
    // Sorting and dropping duplicates makes the name depend on the set of folders, not on how the
    // plan lists them.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    h.Update(std::string_view("\0sysops", 7));
    for (const auto& t : targets) {
      h.Update(std::string_view("\0", 1));
      h.Update(t);
    }
  }
  return "mb-" + h.HexDigest().substr(0, 16);
}

std::vector<std::string> AppContainerCapabilities(const vocab::GrantedTiers& granted) {
  if (vocab::IsGranted(granted, "web") || vocab::IsGranted(granted, "push")) {
    return {"internetClient", "internetClientServer"};
  }
  return {"internetClient"};
}

// Unknown names are dropped, so the result can be shorter than the input and must not be matched
// to it by index.
std::vector<std::pair<std::string, std::string>> CapabilitySidTexts(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : names) {
    if (n == "internetClient") out.emplace_back(n, "S-1-15-3-1");
    if (n == "internetClientServer") out.emplace_back(n, "S-1-15-3-2");
  }
  return out;
}

std::vector<AcAceEntry> AcAceEntriesFor(const AcAccess& a, bool deny, bool isDir) {
  std::uint32_t mask = 0;
  if (a.Read) mask |= kFileGenericRead;
  if (a.Write) mask |= kFileGenericWrite;
  if (a.Exec) mask |= kFileGenericReadExecute;
  if (a.Delete) mask |= kFileDelete;
  // Denying writes must not deny what reading needs as well.
  if (deny && !a.Read) mask &= ~(0x20000u | 0x100000u);
  std::vector<AcAceEntry> out;
  if (mask != 0) out.push_back({mask, deny ? 3 : 1, isDir ? 3 : 0});
  // A separate entry because it must not inherit: it opens this one folder for passing through,
  // not what lies below.
  if (a.Traverse && !deny && isDir) out.push_back({kFileTraverse, 1, 0});
  return out;
}

base::Error HresultError(std::string_view api, std::uint32_t hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  std::string msg(api);
  msg += " 返回 HRESULT ";
  msg += hex;
  return base::Error::New(msg, hr == kHresultAlreadyExists ? "hresult_exists" : "hresult");
}

// Goes by the kind set in HresultError, not by the message text.
bool IsAlreadyExistsHresult(const base::Error& err) { return err.Is("hresult_exists"); }

base::Result<std::string> ResolveAppContainerSid(const SidCall& create, const SidCall& derive,
                                                 const std::function<bool(const base::Error&)>& alreadyExists) {
  base::Result<std::string> made = create();
  if (made.ok()) return made;
  // derive runs only after an already-exists failure; with an empty predicate the failure of
  // create is returned as it is.
  if (alreadyExists && alreadyExists(made.error())) return derive();
  return made;
}

}  // namespace enforce
